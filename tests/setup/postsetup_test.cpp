// postsetup run as the installed program inside a private mount namespace:
// its refusals, the key and rule set combinations, the state folder and mode 1.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/prefs.h"
#include "ruleset/rset_file.h"
#include "tests/setup/setup_test_util.h"
#include "tests/support/namespace.h"

namespace zlvtest {
namespace {

// The tests copy the helper to its installed path, prepare a state folder, run the helper with a
// "version_mode" argument such as "1.0.2_0", and judge its output and the files it leaves. The
// exit status is 0 even for refusals and failures, so the output carries the result: nothing for a
// refusal, an empty line for success, and an error reference otherwise. Preparation has to happen
// inside the namespace and before the helper runs.
const std::string kHelper = zlv::paths::kPostsetup;
const std::string kStateDir = zlv::paths::kStateDir;
constexpr uid_t kNobody = 65534;
// Two different keys let a test save a rule set with one key and install the other.
const unsigned char kKeyA[kCryptKeyLen] = {1, 2, 3, 4, 5, 6, 7, 8};
const unsigned char kKeyB[kCryptKeyLen] = {9, 9, 9, 9, 9, 9, 9, 9};

void InstallHelper() { InstallProgram(ZLV_POSTSETUP_BIN, kHelper); }

RunResult Helper(const std::vector<std::string>& args, uid_t uid = 0) {
  std::vector<std::string> argv = {kHelper};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "", uid);
}

// create_directories applies the umask to the mode, so the chmod is what makes the folder 0700 for
// certain. Calling this again for an existing folder is harmless, which WriteKey followed by
// WriteRuleset relies on.
void PrepareDir() {
  std::filesystem::create_directories(kStateDir);
  ::chmod(kStateDir.c_str(), 0700);
}

// A rule set with one proxy whose password is encrypted with `key` (or none).
void WriteRuleset(const unsigned char* key, bool withSecret) {
  PrepareDir();
  CRset rset;
  auto p = std::make_unique<PROXY_SERVER>();
  p->name = "hop";
  p->type = 3;
  p->host = "proxy.test";
  p->port = 1080;
  // Without these fields the file holds nothing to encrypt, so it can be saved with a null key and
  // read back under a different one.
  if (withSecret) {
    p->username = "u";
    p->password = "secret";
  }
  rset.proxies.push_back(std::move(p));
  std::string err;
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(&rset, kRulesetFile, key, err)) << err;
}

void WriteKey(const unsigned char* key) {
  PrepareDir();
  // A fatal failure here returns from this function only; the calling test goes on and fails at
  // its own checks.
  ASSERT_TRUE(CCryptKeyMnpl::SaveKeyToFile(kKeyFile, key));
}

// The number of proxies of the rule set file as read with the key file's key.
int ProxiesWithInstalledKey() {
  unsigned char key[kCryptKeyLen];
  EXPECT_TRUE(CCryptKeyMnpl::LoadKeyFromFile(kKeyFile, key));
  std::string err;
  auto rset = CRsetMnpl::LoadRuleset(kRulesetFile, false, key, err, nullptr);
  EXPECT_TRUE(rset) << err;
  // -1 keeps a rule set that can't be read apart from one that was read and holds 0 proxies.
  return rset ? static_cast<int>(rset->proxies.size()) : -1;
}

// ---- refusals: nothing written, nothing created ----

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  uid_t uid;
  // Last and with a default, so that a case leaves it out unless it runs the program from another
  // place.
  bool installed = true;
};

class PostsetupRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PostsetupRefusal, PrintsNothingAndChangesNothing) {
  const RefusalCase& c = GetParam();
  ZLV_IN_NAMESPACE({}, [&] {
    std::string path = kHelper;
    if (c.installed) {
      InstallHelper();
    } else {
      // The same program with the same valid argument, but run from a path other than the
      // installed one.
      path = "/tmp/postsetup";
      std::filesystem::copy_file(ZLV_POSTSETUP_BIN, path);
      ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
    }
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv, "", c.uid);
    EXPECT_EQ(0, r.status);
    // Not even the newline of a successful run may appear, which lets a caller tell a refusal from
    // success.
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(Exists(kStateDir));
  });
}

// Each case departs in one respect from the accepted call, which is "1.0.2_0" as root from the
// installed path. TwoArguments, for instance, passes that valid argument twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostsetupRefusal,
    ::testing::Values(RefusalCase{"NotRoot", {"1.0.2_0"}, kNobody}, RefusalCase{"OtherVersion", {"1.0.3_0"}, 0},
                      RefusalCase{"ModeTwo", {"1.0.2_2"}, 0}, RefusalCase{"Dash", {"1.0.2-0"}, 0},
                      RefusalCase{"TooLong", {"1.0.2_00"}, 0}, RefusalCase{"NoArgument", {}, 0},
                      RefusalCase{"TwoArguments", {"1.0.2_0", "1.0.2_0"}, 0},
                      RefusalCase{"NotInstalled", {"1.0.2_0"}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- key file and rule set ----

enum class KeyAfter { kKept, kNew };
// kKept means the same bytes as before. kEmptied means a file that can be read with the installed
// key and holds no proxies.
enum class RulesetAfter { kAbsent, kKept, kEmptied };

struct KeyCase {
  const char* name;
  std::function<void()> prepare;
  KeyAfter key;
  RulesetAfter ruleset;
};

class PostsetupKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PostsetupKeys, KeepsWhatBelongsTogetherAndReplacesWhatCannotBeRead) {
  const KeyCase& c = GetParam();
  ZLV_IN_NAMESPACE({}, [&] {
    InstallHelper();
    c.prepare();
    // Read after the case's preparation and before the helper runs, so the comparisons below show
    // what the helper itself changed.
    std::string keyBefore = ReadFile(kKeyFile), rsetBefore = ReadFile(kRulesetFile);

    RunResult r = Helper({"1.0.2_0"});
    EXPECT_EQ("\n", r.out);
    EXPECT_EQ(0, r.status);

    std::string keyAfter = ReadFile(kKeyFile);
    // Size and mode must be right in every case, also for ShortKeyFile, which starts with 5 bytes
    // and mode 0644.
    EXPECT_EQ(kCryptKeyLen, keyAfter.size());
    EXPECT_EQ(0600, ModeOf(kKeyFile));
    if (c.key == KeyAfter::kKept) EXPECT_EQ(keyBefore, keyAfter);
    if (c.key == KeyAfter::kNew) EXPECT_NE(keyBefore, keyAfter);

    switch (c.ruleset) {
      case RulesetAfter::kAbsent:
        EXPECT_FALSE(Exists(kRulesetFile));
        break;
      case RulesetAfter::kKept:
        EXPECT_EQ(rsetBefore, ReadFile(kRulesetFile));
        break;
      case RulesetAfter::kEmptied:
        EXPECT_EQ(0600, ModeOf(kRulesetFile));
        // Loading with the key now on disk shows that the key file and the new rule set belong
        // together, not merely that the old proxy is gone.
        EXPECT_EQ(0, ProxiesWithInstalledKey());
        break;
    }
    EXPECT_EQ(0700, ModeOf(kStateDir));
  });
}

// A usable key file wins over the rule set: with key B installed and a rule set saved with key A,
// the key stays and the rule set is emptied. Without a key file a new key is made, and an existing
// rule set survives only if it holds no secrets.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostsetupKeys,
    ::testing::Values(
        KeyCase{"Fresh", [] {}, KeyAfter::kNew, RulesetAfter::kAbsent},
        KeyCase{"KeyAndMatchingRuleset", [] { WriteKey(kKeyA), WriteRuleset(kKeyA, true); }, KeyAfter::kKept,
                RulesetAfter::kKept},
        KeyCase{"KeyWithoutRuleset", [] { WriteKey(kKeyA); }, KeyAfter::kKept, RulesetAfter::kAbsent},
        KeyCase{"KeyAndRulesetOfAnotherKey", [] { WriteKey(kKeyB), WriteRuleset(kKeyA, true); }, KeyAfter::kKept,
                RulesetAfter::kEmptied},
        KeyCase{"RulesetWithoutSecretsNoKey", [] { WriteRuleset(nullptr, false); }, KeyAfter::kNew,
                RulesetAfter::kKept},
        KeyCase{"RulesetWithSecretsNoKey", [] { WriteRuleset(kKeyA, true); }, KeyAfter::kNew,
                RulesetAfter::kEmptied},
        KeyCase{"ShortKeyFile",
                [] {
                  // The key arrays above have 8 initial values, so a key is at least 8 bytes long
                  // and "12345" is too short to be one. The rule set saved with key A then can't
                  // be read with the new key.
                  PrepareDir();
                  WriteFile(kKeyFile, "12345", 0644);
                  WriteRuleset(kKeyA, true);
                },
                KeyAfter::kNew, RulesetAfter::kEmptied}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the state folder and the failures that give an error reference ----

struct StateCase {
  const char* name;
  std::function<void()> prepare;
  // The line the helper prints, without its newline; empty for success.
  const char* answer;
};

class PostsetupState : public ::testing::TestWithParam<StateCase> {};

TEST_P(PostsetupState, LeavesARootOnlyFolderOrAnswersWithTheErrorReference) {
  const StateCase& c = GetParam();
  ZLV_IN_NAMESPACE({}, [&] {
    InstallHelper();
    c.prepare();
    RunResult r = Helper({"1.0.2_0"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string(c.answer) + "\n", r.out);
    if (std::string(c.answer).empty()) {
      struct stat st;
      // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
      ASSERT_EQ(0, ::lstat(kStateDir.c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask 07777 keeps the setuid, setgid and sticky bits, so none of them may be set
      // either.
      EXPECT_EQ(0700u, st.st_mode & 07777);
      EXPECT_EQ(0600, ModeOf(kKeyFile));
    }
  });
}

// Makes `dir` read-only inside the namespace (a bind mount of itself).
void ReadOnly(const std::string& dir) {
  // Root ignores permission bits, so a chmod would not stop the helper from writing; a read-only
  // mount does. It takes two calls, because Linux ignores MS_RDONLY while the bind mount is being
  // made and applies it on the remount.
  std::filesystem::create_directories(dir);
  ASSERT_EQ(0, ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr));
  ASSERT_EQ(0, ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr));
}

std::string StateParent() { return std::filesystem::path(kStateDir).parent_path().string(); }

// An existing folder with mode 0777 is tightened and accepted, while a file or a link in its place
// is an error. ParentReadOnly fails because the state folder can't be made; StateReadOnly has the
// folder but can't take new files.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostsetupState,
    ::testing::Values(
        StateCase{"Missing", [] {}, ""},
        StateCase{"OpenToOthers",
                  [] {
                    std::filesystem::create_directories(kStateDir);
                    ASSERT_EQ(0, ::chmod(kStateDir.c_str(), 0777));
                  },
                  ""},
        StateCase{"FileInPlace",
                  [] {
                    std::filesystem::create_directories(StateParent());
                    WriteFile(kStateDir, "x");
                  },
                  "P453014"},
        StateCase{"LinkInPlace",
                  [] {
                    // The target is a real folder, so the error comes from the link itself and not
                    // from a missing target.
                    std::filesystem::create_directories(StateParent());
                    std::filesystem::create_directories("/tmp/elsewhere");
                    std::filesystem::create_directory_symlink("/tmp/elsewhere", kStateDir);
                  },
                  "P453014"},
        StateCase{"ParentReadOnly", [] { ReadOnly(StateParent()); }, "P45301E"},
        StateCase{"StateReadOnly",
                  [] {
                    PrepareDir();
                    ReadOnly(kStateDir);
                  },
                  "P44C00"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- mode 1 ----

TEST(Postsetup, MarksSetupCompleteWithTheInstallationIdentityTwice) {
  ZLV_IN_NAMESPACE({}, [&] {
    InstallHelper();
    ASSERT_TRUE(CInstallationId::Init());
    ASSERT_TRUE(CZlvPrefMnpl::Init());
    // The mark is read after each of two runs and must be the same bytes, so running mode 1 again
    // neither changes it nor fails.
    std::vector<unsigned char> first, second;
    EXPECT_EQ("\n", Helper({"1.0.2_1"}).out);
    ASSERT_TRUE(CAppPrefMnpl::GetPrefData(true, "IsSetupComplete", &first));
    EXPECT_EQ("\n", Helper({"1.0.2_1"}).out);
    ASSERT_TRUE(CAppPrefMnpl::GetPrefData(true, "IsSetupComplete", &second));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(CZlvPrefMnpl::IsSetupComplete());
    EXPECT_FALSE(Exists(kKeyFile));  // mode 1 does nothing else
  });
}

}  // namespace
}  // namespace zlvtest
