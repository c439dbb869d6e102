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
const std::string kUnit = std::string(zlv::paths::kUnitDir) + "/zelvane-netproxy.service";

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
    EXPECT_NE(std::string::npos, install.out.find(std::string("sudo ") + zlv::paths::kSetup));

    for (const char* path : {zlv::paths::kNetproxy, zlv::paths::kPostsetup, zlv::paths::kSetup, zlv::paths::kAdmin}) {
      EXPECT_EQ(0755, ModeOf(kRoot + path)) << path;
      EXPECT_EQ(0u, OwnerOf(kRoot + path)) << path;
    }
    EXPECT_EQ(0755, ModeOf(kRoot + zlv::paths::kProgramDir));
    EXPECT_EQ(0644, ModeOf(kRoot + "/usr/share/man/man1/zlvadmin.1"));
    EXPECT_EQ(0644, ModeOf(kRoot + "/usr/share/bash-completion/completions/zlvadmin"));
    // Nothing runs at installation: no state, no unit; and nothing lands
    // outside the Debian layout.
    EXPECT_FALSE(Exists(kRoot + zlv::paths::kStateDir));
    EXPECT_FALSE(Exists(kRoot + kUnit));
    for (const char* foreign : {"/Applications", "/Library", "/usr/local"})
      EXPECT_FALSE(Exists(kRoot + foreign)) << foreign;

    // What the setup program makes later goes with the package.
    std::filesystem::create_directories(std::filesystem::path(kRoot + kUnit).parent_path());
    WriteFile(kRoot + kUnit, "[Service]\n");
    std::filesystem::create_directories(kRoot + zlv::paths::kStateDir);
    WriteFile(kRoot + kKeyFile, "12345678", 0600);
    WriteFile(kRoot + kRulesetFile, "$ZMPS", 0600);

    RunResult purge = Dpkg({"--purge", "zelvane"});
    ASSERT_EQ(0, purge.status) << purge.out;
    EXPECT_FALSE(Exists(kRoot + zlv::paths::kProgramDir));
    EXPECT_FALSE(Exists(kRoot + zlv::paths::kAdmin));
    EXPECT_FALSE(Exists(kRoot + kUnit));
    EXPECT_FALSE(Exists(kRoot + zlv::paths::kStateDir));
    EXPECT_NE(0, Dpkg({"-s", "zelvane"}).status);
  });
}

}  // namespace
}  // namespace zlvtest
