// The rule set file ("$ZMPS" and a safe data payload with little-endian
// fields) with its secrets under RC4 and the installation key, and the
// installation key file itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "foundation/buffers.h"
#include "platform/paths.h"
#include "ruleset/rset.h"

inline constexpr const char* kRulesetFilePath = zlv::paths::kRulesetFile;
inline constexpr const char* kCryptKeyFilePath = zlv::paths::kKeyFile;
inline constexpr size_t kCryptKeyLen = 8;
// Closes every encrypted secret of the rule set file and opens the secret
// containers of the settings files, so that a wrong key is recognised.
inline constexpr char kKeyCheckMarker[4] = {'Z', 'L', 'V', 'K'};

// Values of the `keyState` out-parameter of LoadRuleset.
enum : int { kKeyStateWrongKey = 1, kKeyStateNoKey = 2 };

class CCryptKeyMnpl {
 public:
  // Writes the 8 key bytes to a new owner-only file that replaces `path`.
  static bool SaveKeyToFile(const char* path, const unsigned char key[kCryptKeyLen]);
  static bool SaveKey(const unsigned char key[kCryptKeyLen]);
  // True when the file holds exactly 8 bytes and they were read.
  static bool LoadKeyFromFile(const char* path, unsigned char key[kCryptKeyLen]);
  static bool LoadKey(unsigned char key[kCryptKeyLen]);
};

class CRsetMnpl {
 public:
  // Writes the rule set; secrets are encrypted when `key` is given. With
  // `exclusive` the file must not exist yet and no link is ever followed;
  // otherwise a new file replaces `path`. Either way the file is owner-only.
  static bool SaveRuleset(const CRset* rset, const char* path, const unsigned char* key, std::string& errText,
                          bool exclusive = false);
  static bool SaveRuleset(const CRset* rset, const unsigned char* key, std::string& errText);

  // Reads a rule set file; a new CRset for the caller, or null with errText.
  // `full` = false drops comments and disabled rules (evaluation form).
  // `*keyState` becomes 1 for a wrong key and 2 when secrets stay encrypted
  // because no key was given; otherwise it is left alone.
  static std::unique_ptr<CRset> LoadRuleset(const char* path, bool full, const unsigned char* key,
                                            std::string& errText, int* keyState);
  // The default file; a missing file gives an empty rule set.
  static std::unique_ptr<CRset> LoadRuleset(bool full, const unsigned char* key, std::string& errText,
                                            int* keyState);

  static void EncryptPasswd(const std::string& plain, const unsigned char* key, std::string& out);
  static void EncryptPriv(const CReallocBuffer& plain, const unsigned char* key, CReallocBuffer& out);
  // Decrypt in place; throw the message text (std::string) when the data is
  // too short or the key-check marker is missing (then *keyState = 1).
  static void DecryptPasswd(std::string& data, const unsigned char* key, int* keyState);
  static void DecryptPriv(CReallocBuffer& data, const unsigned char* key, int* keyState);

  // Checks the program entries of every rule; the first violation gives false.
  static bool AppPathsConformToOs(const CRset* rset, std::string& errText);
};
