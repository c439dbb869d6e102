// The Debian package made from the install rules: Debian's checks of it, and
// installed into a fresh root with dpkg (its maintainer scripts run against
// that root), upgraded, removed and purged again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/setup/setup_test_util.h"
#include "tests/support/namespace.h"

namespace zlvtest {
namespace {

// The tests build the package with cpack, apply it with dpkg to a root folder under /tmp, and
// compare what then stands there with what should. A test starts with BuildPackage; MakeFreshRoot
// has to come before the first Dpkg call, because dpkg needs its database folders. The upgrade
// test also repacks the new package under a lower version number and runs a chain of dpkg steps in
// which each one starts from the root the previous one left.
const std::string kRoot = "/tmp/root";
const std::string kUnit = std::string(zlv::paths::kUnitDir) + "/zelvane-netproxy.service";

std::string BuildPackage() {
  // A failed build is reported with EXPECT, since the ASSERT macros work only in functions that
  // return void. Callers therefore stop on an empty path themselves.
  RunResult pack = RunProgram({ZLV_CPACK, "-G", "DEB", "--config", ZLV_BUILD_DIR "/CPackConfig.cmake", "-B", "/tmp/pkg"});
  EXPECT_EQ(0, pack.status) << pack.out;
  for (const auto& e : std::filesystem::directory_iterator("/tmp/pkg"))
    if (e.path().extension() == ".deb") return e.path().string();
  ADD_FAILURE() << "no package made:\n" << pack.out;
  return {};
}

RunResult Dpkg(const std::vector<std::string>& args) {
  // The fresh root holds no shell, so the maintainer scripts can't run after a chroot into it;
  // --force-script-chrootless runs them from the outside. --force-depends is needed because the
  // empty database knows none of the packages this one depends on.
  std::vector<std::string> argv = {"/usr/bin/dpkg", "--root=" + kRoot, "--force-script-chrootless", "--force-depends",
                                   "--log=/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

void MakeFreshRoot() {
  // An empty status file is a valid database with no package installed.
  for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers"})
    std::filesystem::create_directories(kRoot + d);
  WriteFile(kRoot + "/var/lib/dpkg/status", "");
  WriteFile(kRoot + "/var/lib/dpkg/available", "");
}

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  // A path that can't be examined gives the highest uid, so a missing file fails a comparison with
  // root's 0 instead of passing as owned by root. lstat reports the owner of a link itself, not of
  // its target.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Debian's own checks of a package: no error and no warning.
TEST(Package, LintianFindsNothingToFix) {
  ZLV_IN_NAMESPACE({}, [&] {
    std::string deb = BuildPackage();
    ASSERT_FALSE(deb.empty());
    // A display limit of 0 lifts the cap on repeated tags, so a failure message shows them all.
    RunResult r = RunProgram({"/usr/bin/lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("E: ")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("W: ")) << r.out;
  });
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
    EXPECT_EQ(0644, ModeOf(kRoot + "/usr/share/man/man1/zlvadmin.1.gz"));
    EXPECT_EQ(0644, ModeOf(kRoot + "/usr/share/bash-completion/completions/zlvadmin"));
    // Nothing runs at installation: no state, no unit; and nothing lands
    // outside the Debian layout.
    EXPECT_FALSE(Exists(kRoot + zlv::paths::kStateDir));
    EXPECT_FALSE(Exists(kRoot + kUnit));
    for (const char* foreign : {"/Applications", "/Library", "/usr/local"})
      EXPECT_FALSE(Exists(kRoot + foreign)) << foreign;

    // What the setup program makes later goes with the package.
    std::filesystem::create_directories(std::filesystem::path(kRoot + kUnit).parent_path());
    // These files are not in the package's file list, as the checks above showed, so dpkg alone
    // would leave them; their removal depends on the maintainer scripts run at purge.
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
    // dpkg -s still succeeds for a package that was removed but has configuration left, so a
    // failing status shows that the purge left no such record.
    EXPECT_NE(0, Dpkg({"-s", "zelvane"}).status);
  });
}

// The same package as an older build: version 1.0.1.
std::string OlderPackage(const std::string& deb) {
  // A folder left from an earlier call would mix its files into the unpacked tree.
  std::filesystem::remove_all("/tmp/older");
  EXPECT_EQ(0, RunProgram({"/usr/bin/dpkg-deb", "-R", deb, "/tmp/older"}).status);
  std::string control = ReadFile("/tmp/older/DEBIAN/control");
  size_t at = control.find("Version: ");
  // Replaces from the field name up to, but not including, the line end. For "Version: 1.0.2" that
  // is 14 characters, and the newline after them stays, so the next field keeps its own line.
  control.replace(at, control.find('\n', at) - at, "Version: 1.0.1");
  WriteFile("/tmp/older/DEBIAN/control", control);
  RunResult built = RunProgram({"/usr/bin/dpkg-deb", "-b", "/tmp/older", "/tmp/zelvane-older.deb"});
  EXPECT_EQ(0, built.status) << built.out;
  return "/tmp/zelvane-older.deb";
}

// Every file and folder under the root with its content, but dpkg's own records.
std::string Snapshot() {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kRoot)) {
    std::string p = e.path().string();
    // rfind with position 0 matches only at the start of the path. dpkg rewrites these records in
    // each step and keeps them after a purge, so they would make the snapshots differ.
    if (p.rfind(kRoot + "/var/lib/dpkg", 0) == 0) continue;
    // Folders add just their path, regular files their content too. Modes and owners are not part
    // of the snapshot.
    all += p + (e.is_regular_file() ? ": " + ReadFile(p) : "") + "\n";
  }
  return all;
}

const std::string kWants = "/etc/systemd/system/multi-user.target.wants/zelvane-netproxy.service";

// The state an administrator has after setup, and what an earlier setup and
// systemctl left in the administrator's unit folder.
void LeaveState() {
  // The folder that holds kWants must exist already, as create_symlink makes no parents.
  std::filesystem::create_directories(kRoot + zlv::paths::kStateDir);
  WriteFile(kRoot + kKeyFile, "12345678", 0600);
  WriteFile(kRoot + kRulesetFile, "$ZMPS rules", 0600);
  WriteFile(kRoot + zlv::paths::kStateDir + "/com.orvek.Zelvane.plist", "<plist/>", 0644);
  WriteFile(kRoot + kUnit, "[Service]\n");
  // The link target has no kRoot in front, just as systemctl would write it on a system whose root
  // is "/".
  std::filesystem::create_symlink(zlv::paths::kServiceUnit, kRoot + kWants);
}

TEST(Package, UpgradeKeepsTheStateAndEveryStepMayRunAgain) {
  ZLV_IN_NAMESPACE({}, [&] {
    std::string deb = BuildPackage();
    ASSERT_FALSE(deb.empty());
    std::string older = OlderPackage(deb);
    MakeFreshRoot();
    std::filesystem::create_directories(std::filesystem::path(kRoot + kWants).parent_path());
    // Taken after the folder for the link was made, so that folder counts as part of the untouched
    // root and purge must leave it in place.
    const std::string fresh = Snapshot();
    std::string state;
    auto stateNow = [] {
      return ReadFile(kRoot + kKeyFile) + ReadFile(kRoot + kRulesetFile) +
             ReadFile(kRoot + zlv::paths::kStateDir + "/com.orvek.Zelvane.plist");
    };
    struct Step {
      const char* what;
      std::vector<std::string> args;
      std::function<void()> check;
    };
    // The order matters: the first check creates the state and records it, and the later ones
    // compare against that record. Removing must keep the state while programs and units go;
    // purging must bring back the fresh snapshot. The repeated steps show that a second run
    // succeeds and changes nothing.
    const std::vector<Step> steps = {
        {"install the older build", {"-i", older}, [&] {
           LeaveState();
           state = stateNow();
         }},
        {"upgrade", {"-i", deb}, [&] {
           EXPECT_EQ(state, stateNow());
           EXPECT_TRUE(Exists(kRoot + zlv::paths::kServiceUnit));
           EXPECT_EQ(0644, ModeOf(kRoot + zlv::paths::kServiceUnit));
         }},
        {"reinstall", {"-i", deb}, [&] { EXPECT_EQ(state, stateNow()); }},
        {"remove", {"-r", "zelvane"}, [&] {
           EXPECT_EQ(state, stateNow());
           EXPECT_FALSE(Exists(kRoot + zlv::paths::kNetproxy));
           EXPECT_FALSE(Exists(kRoot + zlv::paths::kServiceUnit));
           EXPECT_FALSE(Exists(kRoot + kUnit));
           EXPECT_FALSE(Exists(kRoot + kWants));
         }},
        {"remove again", {"-r", "zelvane"}, [&] { EXPECT_EQ(state, stateNow()); }},
        {"purge", {"--purge", "zelvane"}, [&] { EXPECT_EQ(fresh, Snapshot()); }},
        {"purge again", {"--purge", "zelvane"}, [&] { EXPECT_EQ(fresh, Snapshot()); }},
        {"install again", {"-i", deb}, [&] { EXPECT_FALSE(Exists(kRoot + zlv::paths::kStateDir)); }},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      RunResult r = Dpkg(step.args);
      // A failed step ends the test here, because the checks after it would judge a root in the
      // wrong condition.
      ASSERT_EQ(0, r.status) << r.out;
      step.check();
    }
  });
}

}  // namespace
}  // namespace zlvtest
