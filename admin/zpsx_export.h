// The ZPSX settings exporter: writes a rule set as a version 1.1 settings
// document that the importer reads back into an equal rule set. Secrets are
// written in clear, or encrypted under a passphrase when one is given.
#pragma once

#include <string>

#include "ruleset/rset.h"

// Writes `rset` into `out`. With a non-null `passphrase` the passwords and
// keys are encrypted under it ("passwordsEncrypted"). Fails with `errText`
// when a secret is still in its rule-set-file encrypted form or the cipher
// cannot be set up.
bool ExportZpsx(const CRset* rset, const char* passphrase, std::string& out, std::string& errText);
