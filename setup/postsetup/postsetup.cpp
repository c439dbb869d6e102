// postsetup: the root helper of the setup program. Mode 0 makes sure the
// installation key and a readable rule set exist and links zlvadmin into
// "/usr/local/bin"; mode 1 marks the setup complete. It answers with one line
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
#include "ruleset/rset_file.h"

namespace {

constexpr char kToolTarget[] = "/Applications/Zelvane.app/Contents/MacOS/zlvadmin";
constexpr char kToolLink[] = "/usr/local/bin/zlvadmin";
constexpr char kPrefsDir[] = "/Library/Preferences";
constexpr char kVersion[] = "1.0.2";

// Error reference places.
enum : int {
  kPlaceKeyWrite = 1100,
  kPlaceRulesetWrite = 1101,
  kPlaceLocalNotDir = 1102,
  kPlaceLocalCreate = 1103,
  kPlaceBinNotDir = 1104,
  kPlaceBinCreate = 1105,
  kPlaceLink = 1106,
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

// "/Library/Preferences" is not part of every system; the key and the rule
// set live there, so it is made (owner root, 0755) when missing.
void EnsurePrefsDir() {
  ::mkdir("/Library", 0755);
  ::mkdir(kPrefsDir, 0755);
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

// Makes sure `dir` is a directory, creating it with 0755 when missing.
bool EnsureDir(const char* dir, int notDirPlace, int createPlace, Failure* f) {
  struct stat st;
  if (::stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *f = {notDirPlace, 0};
    return false;
  }
  if (::mkdir(dir, 0755) == 0) return true;
  *f = {createPlace, errno};
  return false;
}

bool LinkTool(Failure* f) {
  ::unlink(kToolLink);
  if (!EnsureDir("/usr/local", kPlaceLocalNotDir, kPlaceLocalCreate, f)) return false;
  if (!EnsureDir("/usr/local/bin", kPlaceBinNotDir, kPlaceBinCreate, f)) return false;
  if (::symlink(kToolTarget, kToolLink) == 0) return true;
  *f = {kPlaceLink, errno};
  return false;
}

void Answer(const Failure* f) {
  std::string line;
  if (f != nullptr) ErrorToken(f->place, 0, f->err, line);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Prepare() {
  Failure f;
  EnsurePrefsDir();
  if (!PrepareKeyAndRuleset(&f) || !LinkTool(&f)) {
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
