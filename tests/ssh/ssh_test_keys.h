// User keys for the SSH tests: made by ssh-keygen, converted from OpenSSH's
// private key file into the rule set's public and private key blobs.
#pragma once

#include <string>

#include "ruleset/rset.h"

namespace zlvtest {

struct SUserKey {
  SSH_KEY_BLOB blob;
  std::string authorized_line;  // the ".pub" line for authorized_keys
};

// `kind` is "rsa", "ecdsa" or "dsa"; the files go into `dir`. False with the
// reason in `why` when the key cannot be made or read.
bool MakeUserKey(const std::string& dir, const std::string& kind, SUserKey* out, std::string* why);

}  // namespace zlvtest
