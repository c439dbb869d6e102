// The setup program end to end in a private mount namespace: the real
// postsetup, the shipped unit, the administrator's unit folder, and a
// stand-in for systemctl on PATH that records its calls (systemd itself
// cannot run inside the test). Also the unit's exposure as systemd rates it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/prefs.h"
#include "tests/setup/setup_test_util.h"
#include "tests/support/namespace.h"

namespace zlvtest {
namespace {

using zlv::paths::kUnitDir;
// The real setup program runs on a prepared installation, reads its menu answers from standard
// input, and is judged by its output, the recorded systemctl calls, the units left in the
// administrator's folder and the completion mark. PrepareSystem builds a working installation
// first; a case then breaks or adds one thing before LaunchSetup starts the program. The exposure
// test stands apart and needs only the shipped unit file.
const std::string kOldUnit = std::string(kUnitDir) + "/zelvane-netproxy.service";
constexpr char kCalls[] = "/tmp/systemctl.calls";
// One line per call, in the order made. The reload comes first so that systemd knows the unit
// files as they are now before it enables and restarts one.
constexpr char kActivation[] =
    "daemon-reload\n"
    "enable zelvane-netproxy.service\n"
    "restart zelvane-netproxy.service\n";
// The newline makes the match cover the rest of the line, so a longer path or a command with
// arguments does not count.
const std::string kNetproxyExec = std::string("ExecStart=") + zlv::paths::kNetproxy + "\n";

NsOptions SetupNamespace() {
  NsOptions ns;
  // The tests put units into this folder and have setup remove them, so it gets a tmpfs of its
  // own.
  ns.extra_tmpfs = {kUnitDir};
  return ns;
}

// The installation with the real programs and unit, a running "systemd" and the stand-in
// systemctl, which exits with the status found in /tmp/systemctl.status.
void PrepareSystem() {
  InstallProgram(ZLV_POSTSETUP_BIN, zlv::paths::kPostsetup);
  InstallProgram(ZLV_SETUP_BIN, zlv::paths::kSetup);
  std::filesystem::create_directories(std::filesystem::path(zlv::paths::kServiceUnit).parent_path());
  std::filesystem::copy_file(ZLV_SERVICE_UNIT, zlv::paths::kServiceUnit);
  // Setup takes systemd as running only while this folder exists; the NoSystemd case removes its
  // parent to show the opposite.
  std::filesystem::create_directories(zlv::paths::kSystemdRunDir);
  // "$*" joins the arguments with spaces, so one call becomes one line such as "enable
  // zelvane-netproxy.service". Without a status file the script exits with 0.
  WriteScript("/tmp/fakebin/systemctl",
              "echo \"$*\" >> /tmp/systemctl.calls\n"
              "exit $(cat /tmp/systemctl.status 2>/dev/null || echo 0)\n");
}

RunResult LaunchSetup(const std::string& answers) {
  static std::string path = "PATH=/tmp/fakebin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  return RunProgram({zlv::paths::kSetup}, answers, 0, {path});
}

bool SetupComplete() {
  CZlvPrefMnpl::Init();
  return CInstallationId::Init() && CZlvPrefMnpl::IsSetupComplete();
}

// The units in the administrator's folder that run netproxy.
size_t NetproxyUnits() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(kUnitDir))
    n += ReadFile(e.path().string()).find(kNetproxyExec) != std::string::npos;
  return n;
}

struct SetupCase {
  const char* name;
  std::function<void()> prepare;
  // Standard input for the program, one line per question. A launch that completes gets two lines:
  // the first answers the prompt, the second comes after it.
  const char* answers;
  std::vector<std::string> shown;  // texts the output must hold, in this order
  const char* calls;               // the recorded systemctl calls
  bool complete;
};

class SetupLaunch : public ::testing::TestWithParam<SetupCase> {};

TEST_P(SetupLaunch, RunsTheStepsOfTheFirstLaunch) {
  const SetupCase& c = GetParam();
  ZLV_IN_NAMESPACE(SetupNamespace(), [&] {
    PrepareSystem();
    c.prepare();
    RunResult r = LaunchSetup(c.answers);
    // Cancelled and failed launches end with status 0 too, so the output has to show which case
    // occurred.
    EXPECT_EQ(0, r.status);
    // The search goes on behind the last text found, which enforces the order. "Complete setup"
    // found at 0 moves the start to 14, and the next text is looked for from there. A missing text
    // leaves the start where it was, so the later ones are still checked.
    size_t at = 0;
    for (const auto& text : c.shown) {
      size_t found = r.out.find(text, at);
      EXPECT_NE(std::string::npos, found) << "missing \"" << text << "\" in:\n" << r.out;
      if (found != std::string::npos) at = found + text.size();
    }
    EXPECT_EQ(c.calls, ReadFile(kCalls));
    // Once the service is started, no unit of an earlier setup stands in
    // the shipped unit's way.
    if (c.complete) EXPECT_EQ(0u, NetproxyUnits());
    // Checked in both directions: a cancelled or failed launch must not leave the mark behind.
    EXPECT_EQ(c.complete, SetupComplete());
  });
}

const std::vector<std::string> kPromptThenDone = {"Complete setup", "Click OK to complete setup.", "1) OK",
                                                  "2) Cancel", "Setup complete",
                                                  "Please use the installed zlvadmin command-line tool"};

std::vector<std::string> PromptThenError(const std::string& ref) {
  return {"Complete setup", "Setup failed", "Error reference: " + ref};
}

void OtherUnit(const char* name) {
  WriteFile(std::string(kUnitDir) + "/" + name, std::string("[Service]\n") + kNetproxyExec);
}


// Each case starts from the complete installation. The helper cases replace the real helper with a
// script, or remove it, to give each kind of bad answer; HelperSilent shows that status 0 without
// any output is still an error. When systemctl exits with 5, setup stops after the first call, so
// only the reload is recorded.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupLaunch,
    ::testing::Values(
        SetupCase{"OkEnablesAndStarts", [] {}, "1\n\n", kPromptThenDone, kActivation, true},
        SetupCase{"EnterChoosesOk", [] {}, "\n\n", kPromptThenDone, kActivation, true},
        SetupCase{"Cancel", [] {}, "2\n", {"Complete setup"}, "", false},
        SetupCase{"EndOfInputCancels", [] {}, "", {"Complete setup", "Cancel"}, "", false},
        SetupCase{"HelperError", [] { WriteScript(zlv::paths::kPostsetup, "echo P44E00\n"); }, "1\n",
                  PromptThenError("P44E00"), "", false},
        SetupCase{"HelperSilent", [] { WriteScript(zlv::paths::kPostsetup, "exit 0\n"); }, "1\n",
                  PromptThenError("P3EA00"), "", false},
        SetupCase{"HelperUnexpectedLine",
                  [] { WriteScript(zlv::paths::kPostsetup, "echo hello\n"); }, "1\n",
                  {"callPostsetup: Unexpected token: hello", "Error reference: P3EB00"}, "", false},
        SetupCase{"HelperMissing", [] { std::filesystem::remove(zlv::paths::kPostsetup); }, "1\n",
                  PromptThenError("P3E902"), "", false},
        SetupCase{"OneOldUnitIsReplaced", [] { OtherUnit("old-netproxy.service"); }, "1\n\n", kPromptThenDone,
                  kActivation, true},
        SetupCase{"OldUnitOfTheSameNameIsRemoved", [] { OtherUnit("zelvane-netproxy.service"); }, "1\n\n",
                  kPromptThenDone, kActivation, true},
        SetupCase{"ShippedUnitMissing", [] { std::filesystem::remove(zlv::paths::kServiceUnit); }, "1\n",
                  {"Error reference: P3F002", "is missing or does not run netproxy"}, "", false},
        SetupCase{"ShippedUnitRunsAnotherProgram",
                  [] { WriteFile(zlv::paths::kServiceUnit, "[Service]\nExecStart=/usr/bin/true\n"); }, "1\n",
                  PromptThenError("P3F008"), "", false},
        SetupCase{"TwoUnitsChangeNothing",
                  [] {
                    // One old unit is replaced, but with two of them setup stops before any
                    // systemctl call instead of choosing between them.
                    OtherUnit("old-netproxy.service");
                    OtherUnit("zelvane-netproxy.service");
                  },
                  "1\n", PromptThenError("P3EE00"), "", false},
        SetupCase{"ActivationFails", [] { WriteFile("/tmp/systemctl.status", "5\n"); }, "1\n",
                  PromptThenError("P3F105"), "daemon-reload\n", false},
        SetupCase{"NoSystemd",
                  [] { std::filesystem::remove_all(std::filesystem::path(zlv::paths::kSystemdRunDir).parent_path()); },
                  "1\n",
                  {"Error reference: P3ED00", "systemd is not running"}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Setup, SecondLaunchShowsOnlyTheAboutBox) {
  ZLV_IN_NAMESPACE(SetupNamespace(), [&] {
    PrepareSystem();
    ASSERT_NE(std::string::npos, LaunchSetup("1\n\n").out.find("Setup complete"));
    std::string calls = ReadFile(kCalls);
    // Empty input is enough here, since the second launch asks nothing. The unchanged call record
    // below shows that it leaves the service alone as well.
    RunResult again = LaunchSetup("");
    EXPECT_NE(std::string::npos, again.out.find("Zelvane\n\nVersion 1.0.2")) << again.out;
    EXPECT_EQ(std::string::npos, again.out.find("Complete setup")) << again.out;
    EXPECT_EQ(calls, ReadFile(kCalls));
  });
}

TEST(Setup, OldUnitFileIsRemovedAndPlantedLinksAreNotFollowed) {
  ZLV_IN_NAMESPACE(SetupNamespace(), [&] {
    PrepareSystem();
    OtherUnit("old-netproxy.service");
    // The target holds the netproxy line, so following the link would make it count as a second
    // old unit, and two units end in an error as in TwoUnitsChangeNothing. That setup completes
    // here shows the link was not counted.
    WriteFile("/tmp/victim", std::string("[Service]\n") + kNetproxyExec);
    std::filesystem::create_symlink("/tmp/victim", kOldUnit);
    ASSERT_NE(std::string::npos, LaunchSetup("1\n\n").out.find("Setup complete"));
    EXPECT_FALSE(Exists(std::string(kUnitDir) + "/old-netproxy.service"));
    EXPECT_EQ(std::string("[Service]\n") + kNetproxyExec, ReadFile("/tmp/victim"));
  });
}

// systemd's own rating of the shipped unit's restrictions: 3.0 at the most
// (what a root service with only the capabilities it uses reaches).
TEST(ServiceUnit, ExposureIsLow) {
  // The threshold is given in tenths, so 30 stands for 3.0; a higher rating makes the command
  // fail.
  RunResult r = RunProgram({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--threshold=30",
                            "--no-pager", ZLV_SERVICE_UNIT});
  if (r.status == -1 || r.out.empty()) GTEST_SKIP() << "systemd-analyze is not available";
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Overall exposure level for zelvane-netproxy.service: ")) << r.out;
}

TEST(Setup, MissingInstallationEndsWithStatusOne) {
  ZLV_IN_NAMESPACE(SetupNamespace(), [&] {
    // Only the program itself is copied and PrepareSystem is not called, so there is no helper or
    // unit to work with. Unlike the errors shown to the user above, this ends with status 1.
    std::filesystem::copy_file(ZLV_SETUP_BIN, "/tmp/zelvane-setup");
    EXPECT_EQ(1, RunProgram({"/tmp/zelvane-setup"}, "1\n").status);
  });
}

}  // namespace
}  // namespace zlvtest
