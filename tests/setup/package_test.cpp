// The Debian package made from the install rules, installed into a fresh root
// with dpkg (its maintainer scripts run against that root) and removed again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/setup/setup_test_util.h"
#include "tests/support/namespace.h"

namespace zlvtest {
namespace {

const std::string kRoot = "/tmp/root";
const std::string kBundle = kRoot + "/Applications/Zelvane.app/Contents/MacOS";

std::string BuildPackage() {
  RunResult pack = RunProgram({ZLV_CPACK, "-G", "DEB", "--config", ZLV_BUILD_DIR "/CPackConfig.cmake", "-B", "/tmp/pkg"});
  EXPECT_EQ(0, pack.status) << pack.out;
  for (const auto& e : std::filesystem::directory_iterator("/tmp/pkg"))
    if (e.path().extension() == ".deb") return e.path().string();
  ADD_FAILURE() << "no package made:\n" << pack.out;
  return {};
}

RunResult Dpkg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + kRoot, "--force-script-chrootless", "--force-depends",
                                   "--log=/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

void MakeFreshRoot() {
  for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"})
    std::filesystem::create_directories(kRoot + d);
  WriteFile(kRoot + "/var/lib/dpkg/status", "");
  WriteFile(kRoot + "/var/lib/dpkg/available", "");
}

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(Package, InstallsIntoAFreshRootAndPurgesCleanly) {
  ZLV_IN_NAMESPACE({}, [&] {
    std::string deb = BuildPackage();
    ASSERT_FALSE(deb.empty());
    MakeFreshRoot();
    RunResult install = Dpkg({"-i", deb});
    ASSERT_EQ(0, install.status) << install.out;
    EXPECT_NE(std::string::npos, install.out.find("sudo /Applications/Zelvane.app/Contents/MacOS/Zelvane"));

    for (const char* program : {"postsetup", "Zelvane", "zlvadmin"}) {
      std::string path = kBundle + "/" + program;
      EXPECT_EQ(0755, ModeOf(path)) << path;
      EXPECT_EQ(0u, OwnerOf(path)) << path;
    }
    EXPECT_EQ(0755, ModeOf(kRoot + "/Applications/Zelvane.app"));
    EXPECT_EQ(0644, ModeOf(kRoot + "/usr/share/man/man1/zlvadmin.1"));
    EXPECT_EQ(0644, ModeOf(kRoot + "/usr/share/bash-completion/completions/zlvadmin"));
    // Nothing runs at installation: no key, no rule set, no link, no unit.
    EXPECT_FALSE(Exists(kRoot + kKeyFile));
    EXPECT_FALSE(Exists(kRoot + kToolLink));
    EXPECT_FALSE(Exists(kRoot + "/etc/systemd/system/zelvane-netproxy.service"));

    // What the setup program makes later goes with the package.
    std::filesystem::create_directories(kRoot + "/usr/local/bin");
    std::filesystem::create_symlink("/Applications/Zelvane.app/Contents/MacOS/zlvadmin", kRoot + kToolLink);
    std::filesystem::create_symlink("/usr/bin/true", kRoot + "/usr/local/bin/other");
    std::filesystem::create_directories(kRoot + "/etc/systemd/system");
    WriteFile(kRoot + "/etc/systemd/system/zelvane-netproxy.service", "[Service]\n");
    std::filesystem::create_directories(kRoot + "/Library/Preferences");
    WriteFile(kRoot + kKeyFile, "12345678", 0600);

    RunResult purge = Dpkg({"--purge", "zelvane"});
    ASSERT_EQ(0, purge.status) << purge.out;
    EXPECT_FALSE(Exists(kRoot + "/Applications/Zelvane.app"));
    EXPECT_FALSE(Exists(kRoot + kToolLink));
    EXPECT_TRUE(Exists(kRoot + "/usr/local/bin/other"));
    EXPECT_FALSE(Exists(kRoot + "/etc/systemd/system/zelvane-netproxy.service"));
    EXPECT_FALSE(Exists(kRoot + kKeyFile));
    EXPECT_NE(0, Dpkg({"-s", "zelvane"}).status);
  });
}

}  // namespace
}  // namespace zlvtest
