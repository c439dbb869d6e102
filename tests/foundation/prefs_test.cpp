// Preferences on the real store, inside a private mount namespace: defaults,
// types, visibility across processes and concurrent writers.
#include "foundation/prefs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths.h"
#include "platform/prefs_store.h"
#include "tests/support/namespace.h"

namespace {

void WritePlist(const std::string& body) {
  std::filesystem::create_directories(zlv::paths::kStateDir);
  std::ofstream(std::string(zlv::paths::kStateDir) + "/com.orvek.Zelvane.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << body << "</dict></plist>\n";
}

TEST(Preferences, DefaultsAndTypes) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{}, [] {
    ASSERT_TRUE(CZlvPrefMnpl::Init());
    SMiscVars v;
    v.update_notifications = v.error_log = v.admin_check = v.disable_nagle = false;
    CZlvPrefMnpl::GetMiscVars(&v);
    EXPECT_TRUE(v.update_notifications && v.error_log && v.admin_check && v.disable_nagle);
    EXPECT_FALSE(CZlvPrefMnpl::GetDisabled());
    EXPECT_FALSE(CZlvPrefMnpl::IsSetupComplete());

    // Non-boolean values read as true; only the boolean false reads as false.
    WritePlist("<key>DisableNagle</key><integer>0</integer><key>ErrorLog</key><string>no</string>"
               "<key>AdminCheck</key><false/><key>IsDisabled</key><true/>");
    CZlvPrefMnpl::GetMiscVars(&v);
    EXPECT_TRUE(v.disable_nagle);
    EXPECT_TRUE(v.error_log);
    EXPECT_FALSE(v.admin_check);
    EXPECT_TRUE(CZlvPrefMnpl::GetDisabled());

    // A damaged file reads as if every key were absent.
    WritePlist("<key>AdminCheck</key><false/");
    CZlvPrefMnpl::GetMiscVars(&v);
    EXPECT_TRUE(v.admin_check);

    SMiscVars w{false, true, false, true};
    EXPECT_TRUE(CZlvPrefMnpl::SetMiscVars(&w));
    CZlvPrefMnpl::GetMiscVars(&v);
    EXPECT_FALSE(v.update_notifications);
    EXPECT_TRUE(v.error_log);
    EXPECT_FALSE(v.admin_check);
    EXPECT_TRUE(v.disable_nagle);
    EXPECT_TRUE(CAppPrefMnpl::SetPrefStr(true, "Note", "a <b> & c"));
    std::string s;
    EXPECT_TRUE(CAppPrefMnpl::GetPrefStr(true, "Note", &s));
    EXPECT_EQ("a <b> & c", s);
  });
}

TEST(Preferences, SetupMarker) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{}, [] {
    ASSERT_TRUE(CZlvPrefMnpl::Init());
    EXPECT_FALSE(CInstallationId::Init());  // not installed yet
    ASSERT_TRUE(std::filesystem::create_directories(zlv::paths::kProgramDir));
    ASSERT_TRUE(CInstallationId::Init());
    EXPECT_FALSE(CZlvPrefMnpl::IsSetupComplete());
    ASSERT_TRUE(CZlvPrefMnpl::MarkSetupComplete());
    EXPECT_TRUE(CZlvPrefMnpl::IsSetupComplete());
    const unsigned char four[4] = {1, 2, 3, 4};
    CAppPrefMnpl::SetPrefData(true, "IsSetupComplete", four, 4);
    EXPECT_FALSE(CZlvPrefMnpl::IsSetupComplete());
    ASSERT_TRUE(CZlvPrefMnpl::MarkSetupComplete());
    CInstallationId::id += 1;  // the bundle was replaced since setup ran
    EXPECT_FALSE(CZlvPrefMnpl::IsSetupComplete());
  });
}

// Forks `n` children that each run `fn(i)` and exit with its result.
template <class F>
void ForkAll(int n, F fn) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t p = ::fork();
    if (p == 0) _exit(fn(i) ? 0 : 1);
    pids.push_back(p);
  }
  for (pid_t p : pids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
}

TEST(Preferences, VisibleAcrossProcessesAndNoLostWrites) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{}, [] {
    ASSERT_TRUE(CZlvPrefMnpl::Init());
    // Written by another process, read here at once.
    ForkAll(1, [](int) { return CZlvPrefMnpl::SetDisabled(true); });
    EXPECT_TRUE(CZlvPrefMnpl::GetDisabled());
    ForkAll(1, [](int) { return CZlvPrefMnpl::SetDisabled(false); });
    EXPECT_FALSE(CZlvPrefMnpl::GetDisabled());

    // Twenty processes set twenty different keys at the same time.
    ForkAll(20, [](int i) {
      std::string key = "Key" + std::to_string(i);
      return CAppPrefMnpl::SetPrefStr(true, key.c_str(), std::to_string(i * i).c_str());
    });
    for (int i = 0; i < 20; ++i) {
      std::string v;
      std::string key = "Key" + std::to_string(i);
      EXPECT_TRUE(CAppPrefMnpl::GetPrefStr(true, key.c_str(), &v)) << key;
      EXPECT_EQ(std::to_string(i * i), v);
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(zlv::platform::PrefPath("com.orvek.Zelvane", true).c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777);
  });
}

// Any user who can open the lock file can hold its flock for ever and so
// stop every later change of a setting.
TEST(Preferences, LockFileIsTheOwnersAlone) {
  ZLV_IN_NAMESPACE(zlvtest::NsOptions{}, [] {
    ASSERT_TRUE(CZlvPrefMnpl::Init());
    ASSERT_TRUE(std::filesystem::create_directories(zlv::paths::kStateDir));
    const std::string lock = std::string(zlv::paths::kStateDir) + "/.com.orvek.Zelvane.plist.lock";
    struct Case {
      const char* what;
      bool leftOpen;  // a lock file left readable by others beforehand
    };
    for (const Case& k : {Case{"a new lock file", false}, Case{"an old lock file readable by all", true}}) {
      ::unlink(lock.c_str());
      if (k.leftOpen) {
        int fd = ::open(lock.c_str(), O_CREAT | O_WRONLY, 0644);
        ::fchmod(fd, 0644);
        ::close(fd);
      }
      ASSERT_TRUE(CZlvPrefMnpl::SetDisabled(true)) << k.what;
      struct stat st;
      ASSERT_EQ(0, ::stat(lock.c_str(), &st));
      EXPECT_EQ(0600u, st.st_mode & 0777) << k.what;
      EXPECT_EQ(0, zlvtest::AsUser(65534, 65534, [&] { return ::open(lock.c_str(), O_RDONLY) < 0 ? 0 : 1; }))
          << k.what << ": another user can open the lock file";
    }
  });
}

}  // namespace
