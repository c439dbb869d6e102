// postsetup: the root helper of the setup program. Mode 0 makes sure the
// service's state folder, the installation key and a readable rule set exist;
// mode 1 marks the setup complete. It answers with one line
// on standard output (empty for success, else an error reference) and says
// nothing at all when it refuses to run.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/common.h"
#include "foundation/prefs.h"
#include "platform/paths.h"
#include "ruleset/rset_file.h"

namespace {

constexpr char kVersion[] = "1.0.2";

// Error reference places.
enum : int {
  kPlaceKeyWrite = 1100,
  kPlaceRulesetWrite = 1101,
  kPlaceStateDir = 1107,  // 1102 to 1106 belonged to the retired zlvadmin link step
};

// A failed step: its place and the system error number (or 0).
struct Failure {
  int place = 0;
  int err = 0;
};

// The installation key, wiped when it goes out of scope.
struct Key {
  unsigned char bytes[kCryptKeyLen] = {};
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The mode from "1.0.2_0" or "1.0.2_1"; -1 for anything else.
int ParseMode(const char* arg) {
  if (std::strlen(arg) != 7 || arg[5] != '_' || std::strncmp(arg, kVersion, 5) != 0) return -1;
  if (arg[6] == '0') return 0;
  if (arg[6] == '1') return 1;
  return -1;
}

// The state folder holds the key, the rule set and the preferences: made
// when missing, and closed to everyone but root (0700) when it is there.
// Whatever stands in its place that is not root's own folder is an error.
bool EnsureStateDir(Failure* f) {
  const std::string dir = zlv::paths::kStateDir;
  for (size_t i = dir.find('/', 1); i != std::string::npos; i = dir.find('/', i + 1))
    ::mkdir(dir.substr(0, i).c_str(), 0755);  // the folders leading to it, on a source install
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *f = {kPlaceStateDir, errno};
    return false;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    *f = {kPlaceStateDir, ENOTDIR};
    return false;
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    *f = {kPlaceStateDir, errno};
    return false;
  }
  return true;
}

// Replaces the rule set file by an empty rule set. The old file is removed
// first so that the new one is created afresh, owner-only and never through a
// link that stands in its place.
bool SaveEmptyRuleset() {
  CRset empty;
  std::string errText;
  if (::unlink(kRulesetFilePath) != 0 && errno != ENOENT) return false;
  return CRsetMnpl::SaveRuleset(&empty, kRulesetFilePath, nullptr, errText, true);
}

// Key file and rule set: keep what belongs together, replace what cannot be read.
bool PrepareKeyAndRuleset(Failure* f) {
  Key key;
  std::string errText;
  bool replace = false;
  if (CCryptKeyMnpl::LoadKey(key.bytes)) {
    int keyState = 0;
    auto rset = CRsetMnpl::LoadRuleset(false, key.bytes, errText, &keyState);
    replace = !rset && keyState == kKeyStateWrongKey;
  } else {
    int keyState = 0;
    auto rset = CRsetMnpl::LoadRuleset(false, nullptr, errText, &keyState);
    if (RAND_bytes(key.bytes, sizeof key.bytes) != 1 || !CCryptKeyMnpl::SaveKey(key.bytes)) {
      *f = {kPlaceKeyWrite, 0};
      return false;
    }
    replace = rset && keyState == kKeyStateNoKey;
  }
  if (replace && !SaveEmptyRuleset()) {
    *f = {kPlaceRulesetWrite, 0};
    return false;
  }
  return true;
}

void Answer(const Failure* f) {
  std::string line;
  if (f != nullptr) ErrorToken(f->place, 0, f->err, line);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Prepare() {
  Failure f;
  if (!EnsureStateDir(&f) || !PrepareKeyAndRuleset(&f)) {
    Answer(&f);
    return;
  }
  Answer(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!CInstallationId::Init()) return 0;
  CZlvPrefMnpl::Init();
  if (argc != 2 || ::geteuid() != 0) return 0;
  int mode = ParseMode(argv[1]);
  if (mode < 0) return 0;
  ::umask(022);
  if (mode == 1) {
    CZlvPrefMnpl::MarkSetupComplete();
    Answer(nullptr);
    return 0;
  }
  Prepare();
  return 0;
}
