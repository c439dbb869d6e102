// zlvadmin as the administrator runs it: the real program, installed where
// the package puts it inside a private mount namespace, against the control
// server and status monitor running in this process.
// Every case of the table names its expected standard output and error as
// fixture files in zlvadmin_cases/ (<stem>.out, <stem>.err; a missing file
// means no output). A fixture line "<usage>" stands for usage.txt, "<setup>"
// for the setup program's installed path; "<time>",
// "<date>" and "<entry-id>" stand for the texts that change from run to run.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "admin/zlvadmin_text.h"
#include "control/log.h"
#include "control/server.h"
#include "foundation/counted_ref.h"
#include "foundation/prefs.h"
#include "netproxy/flow_explainer.h"
#include "netproxy/provider_core.h"
#include "platform/paths.h"
#include "ruleset/rset_file.h"
#include "ruleset/rset_ref.h"
#include "tests/control/control_test_util.h"
#include "tests/support/namespace.h"

extern char** environ;

namespace {

using namespace zlvtest;

const std::string kFixtures = ZLV_ZLVADMIN_CASES;
constexpr const char* kInstalled = zlv::paths::kAdmin;
constexpr char kVictim[] = "/tmp/victim";
constexpr unsigned kNobody = 65534;
const NsOptions kNet{.net = true};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the program ----

// The program where the installation puts it; without the installation's
// program folder only the program itself exists.
void InstallTool(bool installed) {
  namespace fs = std::filesystem;
  if (installed) fs::create_directories(zlv::paths::kProgramDir);
  fs::copy_file(ZLV_ZLVADMIN_BIN, kInstalled, fs::copy_options::overwrite_existing);
  fs::permissions(kInstalled, fs::perms(0755));
}

// What may sit at the temporary file's path before the program starts.
enum class Plant { kNone, kLink, kFile };

struct RunOptions {
  unsigned uid = 0;
  Plant plant = Plant::kNone;
  bool terminal = false;  // run on a new pseudo-terminal (RunOnTerminal)
};

struct RunResult {
  int exit = -1;
  std::string out, err;
  pid_t pid = 0;
};

std::string TempPath(pid_t pid) { return "/tmp/ZADM_" + std::to_string(pid) + ".tmp"; }

// The child between fork and exec: only system calls from here on.
[[noreturn]] void ExecTool(char** argv, char** envp, const RunOptions& o) {
  if (o.plant != Plant::kNone) {
    char path[64] = "/tmp/ZADM_";
    char digits[16];
    int n = 0;
    for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
    size_t at = std::strlen(path);
    while (n > 0) path[at++] = digits[--n];
    std::memcpy(path + at, ".tmp", 5);
    if (o.plant == Plant::kLink) {
      ::symlink(kVictim, path);
    } else {
      int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      ::write(fd, "planted\n", 8);
      ::fchown(fd, kNobody, kNobody);
      ::close(fd);
    }
  }
  if (o.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(o.uid) != 0 || ::setuid(o.uid) != 0)) _exit(126);
  ::execve(kInstalled, argv, envp);
  _exit(127);
}

// argv with "zlvadmin" as the program name; the environment with TZ=UTC.
struct Invocation {
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;
  explicit Invocation(const std::vector<std::string>& args) {
    strings.push_back("zlvadmin");
    strings.insert(strings.end(), args.begin(), args.end());
    size_t nargs = strings.size();
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "TZ=", 3) != 0) strings.push_back(*e);
    strings.push_back("TZ=UTC");
    for (size_t i = 0; i < strings.size(); ++i) (i < nargs ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
  }
};

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the descriptors to their end; the texts in the same order.
void Drain(std::vector<int> fds, std::vector<std::string*> into) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  size_t open = p.size();
  while (open > 0 && ::poll(p.data(), p.size(), 60000) > 0) {
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
      }
    }
  }
}

// Starts the program with standard input from /dev/null, its output into
// `out` and `err`, and no controlling terminal, so that a passphrase prompt
// finds nobody to ask.
pid_t StartZlvadmin(const Invocation& inv, const RunOptions& o, int out, int err) {
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ExecTool(const_cast<char**>(inv.argv.data()), const_cast<char**>(inv.envp.data()), o);
  }
  ::close(devnull);
  return pid;
}

RunResult RunZlvadmin(const std::vector<std::string>& args, const RunOptions& o = {}) {
  Invocation inv(args);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  RunResult r;
  r.pid = StartZlvadmin(inv, o, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  Drain({out[0], err[0]}, {&r.out, &r.err});
  r.exit = Wait(r.pid);
  return r;
}

// ---- expected output ----

std::string Expected(const std::string& file) {
  std::string text = Slurp(kFixtures + "/" + file);
  size_t at = text.find("<usage>\n");
  if (at != std::string::npos) text.replace(at, 8, Slurp(kFixtures + "/usage.txt"));
  at = text.find("<setup>");
  if (at != std::string::npos) text.replace(at, 7, zlv::paths::kSetup);
  return text;
}

// The fixture as a pattern: its placeholders match what changes, the rest
// only itself.
std::regex Pattern(const std::string& expected) {
  static const std::pair<const char*, const char*> kHoles[] = {
      {"<time>", "[0-9]+:[0-5][0-9]:[0-5][0-9]"},
      {"<date>", "[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"},
      {"<entry-id>", "[0-9a-f]+-[0-9a-f]+"},
  };
  std::string re;
  for (size_t i = 0; i < expected.size();) {
    bool hole = false;
    for (const auto& [token, pattern] : kHoles) {
      if (expected.compare(i, std::strlen(token), token) == 0) {
        re += pattern;
        i += std::strlen(token);
        hole = true;
        break;
      }
    }
    if (hole) continue;
    if (std::strchr("\\^$.|?*+()[]{}", expected[i]) != nullptr) re += '\\';
    re += expected[i++];
  }
  return std::regex(re);
}

void ExpectOutput(const std::string& file, const std::string& actual) {
  std::string expected = Expected(file);
  if (expected.find('<') == std::string::npos || expected.find("<usage") != std::string::npos)
    EXPECT_EQ(expected, actual) << file;
  else
    EXPECT_TRUE(std::regex_match(actual, Pattern(expected))) << file << " expected:\n"
                                                             << expected << "actual:\n"
                                                             << actual;
}

void ExpectRun(const RunResult& r, int exit, const char* stem) {
  EXPECT_EQ(exit, r.exit);
  std::string s = stem != nullptr ? stem : "-";
  ExpectOutput(s + ".out", r.out);
  ExpectOutput(s + ".err", r.err);
}

// ---- the worlds the cases run in ----

enum class World { kNotInstalled, kNotSetUp, kNotLoaded, kRunning };

// Installs the program and brings up the state of `world` in the test's
// namespaces: the program folder, the setup marker, and for a running extension the
// provider's own start sequence (status monitor, rule set, tunnel server) with
// the service's explainer.
class CWorld {
 public:
  explicit CWorld(World world) {
    EXPECT_TRUE(EnterPrivateIpc());
    InstallTool(world != World::kNotInstalled);
    CZlvPrefMnpl::Init();
    if (world >= World::kNotLoaded) {
      EXPECT_TRUE(CInstallationId::Init());
      CZlvPrefMnpl::MarkSetupComplete();
    }
    if (world != World::kRunning) return;
    core_ = std::make_unique<CProviderCore>();
    CProviderCore::LoadOptions();
    CProviderCore::SFailure failure;
    EXPECT_TRUE(core_->Init(&failure)) << failure.reference << " " << failure.code << " " << failure.text;
    core_->Start();
    explainer_ = std::make_unique<CServiceExplainer>();
  }
  ~CWorld() {
    explainer_.reset();
    if (!core_) return;
    core_->Stop();
    core_->Cleanup();
  }

 private:
  std::unique_ptr<CProviderCore> core_;
  std::unique_ptr<CServiceExplainer> explainer_;
};

// ---- hooks of the table ----

void SeedLog() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  CLog::log_list.clear();
  CLog::log_list.push_back(
      {1, 1700000000, "/usr/bin/curl", "office chain", "www.example.net", 443, (ECONNREFUSED << 16) + 3});
  CLog::log_list.push_back({2, 1700000060, "", "Home SOCKS5", "10.0.0.7", 22, 1109});
  // Texts that would drive a terminal are shown escaped.
  CLog::log_list.push_back({3, 1700000120, "/tmp/\x1b[2Jx\xc3\xa9", "route\x07", "h\xc2\x9b\xff.example", 80, 4});
  CLog::log_list.push_back({4, 1700000180, "/usr/bin/ssh", "Jump host", "10.0.0.9", 22, 1212});
}

template <long long kSent, long long kReceived>
void SetTotals() {
  CSession::sent_count = kSent;
  CSession::recvd_count = kReceived;
}

const std::string kHiddenSocket = std::string(zlv::paths::kRunDir) + "/hidden.sock";
void HideSocket() { ::rename(kControlSocketPath, kHiddenSocket.c_str()); }
void ShowSocket() { ::rename(kHiddenSocket.c_str(), kControlSocketPath); }

void LinkCurl() { ::symlink("/usr/bin/curl", "/tmp/curl-link"); }

// The extension cannot store a rule set while its file's path is a folder.
void BlockRulesetFile() {
  ::unlink(kRulesetFilePath);
  ::mkdir(kRulesetFilePath, 0755);
}
void FreeRulesetFile() { ::rmdir(kRulesetFilePath); }

// ---- the table ----

struct Case {
  World world;
  std::vector<std::string> args;  // "@/" stands for the fixture folder
  int exit;
  const char* expect;  // fixture stem; null: no output at all
  unsigned uid = 0;
  Plant plant = Plant::kNone;
  void (*before)() = nullptr;
  void (*after)() = nullptr;
};

const std::string kTunnelId = "00112233445566778899aabbccddeeffFFEEDDCCBBAA99887766554433221100";

// The cases of one world run in this order and share its state.
const Case kCases[] = {
    // No bundle: every command ends at once, silently.
    {World::kNotInstalled, {"-q"}, 1, nullptr},
    {World::kNotInstalled, {"-e"}, 1, nullptr},
    {World::kNotInstalled, {"-l"}, 1, nullptr},
    {World::kNotInstalled, {"-o", "ErrorLog"}, 1, nullptr},
    {World::kNotInstalled, {}, 1, nullptr},
    {World::kNotInstalled, {"-e", "-d"}, 1, nullptr},

    // Set-up not complete.
    {World::kNotSetUp, {"-q"}, 0, "q_disabled"},
    {World::kNotSetUp, {"-e"}, 1, "apply_not_set_up"},
    {World::kNotSetUp, {"-c"}, 1, "not_set_up"},

    // Set up, the extension not running.
    {World::kNotLoaded, {"-q"}, 0, "q_disabled"},
    {World::kNotLoaded, {"-e"}, 1, "apply_not_loaded"},
    {World::kNotLoaded, {"-d"}, 1, "apply_not_loaded"},
    {World::kNotLoaded, {"-s", "@/ok.zpsx"}, 1, "apply_not_loaded"},
    {World::kNotLoaded, {"-o", "ErrorLog=false"}, 1, "apply_not_loaded"},
    {World::kNotLoaded, {"-o", "ErrorLog"}, 0, "o_errorlog_true"},
    {World::kNotLoaded, {"-l"}, 1, "not_loaded"},
    {World::kNotLoaded, {"-x", "/usr/bin/curl", "10.0.0.7", "443"}, 1, "not_loaded"},
    {World::kNotLoaded, {"-c"}, 1, "not_loaded"},
    {World::kNotLoaded, {"-a"}, 1, "not_loaded"},
    {World::kNotLoaded, {"-t"}, 1, "not_loaded"},
    {World::kNotLoaded, {"-r"}, 1, "action_not_loaded"},
    {World::kNotLoaded, {"-R"}, 1, "action_not_loaded"},
    {World::kNotLoaded, {"-D", kTunnelId}, 1, "action_not_loaded"},
    // The identifiers are checked before the status.
    {World::kNotLoaded, {"-l", "0-5"}, 1, "bad_entry_id"},
    {World::kNotLoaded, {"-D", kTunnelId.substr(1)}, 1, "bad_tunnel_id"},
    // The command line.
    {World::kNotLoaded, {}, 1, "usage"},
    {World::kNotLoaded, {"-e", "-d"}, 1, "too_many"},
    {World::kNotLoaded, {"-q", "extra"}, 1, "too_many"},
    {World::kNotLoaded, {"-l", "-c"}, 1, "too_many"},
    {World::kNotLoaded, {"-z"}, 1, "bad_option"},
    {World::kNotLoaded, {"-s"}, 1, "missing_argument"},

    // Running: enable and disable; with the socket hidden, any request fails.
    {World::kRunning, {"-q"}, 0, "q_enabled"},
    {World::kRunning, {"-e"}, 0, "q_enabled", 0, Plant::kNone, HideSocket, ShowSocket},
    {World::kRunning, {"-d"}, 0, "q_disabled"},
    {World::kRunning, {"-q"}, 0, "q_disabled"},
    {World::kRunning, {"-d"}, 0, "q_disabled", 0, Plant::kNone, HideSocket, ShowSocket},
    {World::kRunning, {"-e"}, 1, "apply_communication", 0, Plant::kNone, HideSocket, ShowSocket},
    {World::kRunning, {"-e"}, 0, "q_enabled"},

    // Options: read from the preferences, set through the extension.
    {World::kRunning, {"-o", "ErrorLog"}, 0, "o_errorlog_true"},
    {World::kRunning, {"-o", "ErrorLog=false"}, 0, "o_errorlog_false"},
    {World::kRunning, {"-o", "ErrorLog"}, 0, "o_errorlog_false"},
    {World::kRunning, {"-o", "ErrorLog=true"}, 0, "o_errorlog_true"},
    {World::kRunning, {"-o", "DisableNagle"}, 0, "o_disablenagle_true"},
    {World::kRunning, {"-o", "errorlog"}, 1, "o_no_such"},
    {World::kRunning, {"-o", "=true"}, 1, "o_no_such"},
    {World::kRunning, {"-o", "ErrorLog=yes"}, 1, "o_bad_value"},
    {World::kRunning, {"-o", "ErrorLog="}, 1, "o_bad_value"},
    {World::kRunning, {"-o", "A=b=c"}, 1, "o_bad_argument"},

    // The error log; entry IDs.
    {World::kRunning, {"-l"}, 0, "l_empty"},
    {World::kRunning, {"-l"}, 0, "l_all", 0, Plant::kNone, SeedLog},
    {World::kRunning, {"-l", "2-6553f13c"}, 0, "l_after_2"},
    {World::kRunning, {"-l2-6553F13C"}, 0, "l_after_2"},
    {World::kRunning, {"-l", "4-6553f1b4"}, 0, "l_none_newer"},
    {World::kRunning, {"-l", "2-6553f100"}, 0, "l_all"},  // that entry has another time
    {World::kRunning, {"-l", "7fffffff-ffffffffffffffff"}, 0, "l_all"},
    {World::kRunning, {"-l", "5"}, 1, "bad_entry_id"},
    {World::kRunning, {"-l", "0-5"}, 1, "bad_entry_id"},
    {World::kRunning, {"-l", "5-0"}, 1, "bad_entry_id"},
    {World::kRunning, {"-l", "80000000-5"}, 1, "bad_entry_id"},
    {World::kRunning, {"-l", "5-10000000000000000"}, 1, "bad_entry_id"},
    {World::kRunning, {"-l", "5-6-7"}, 1, "bad_entry_id"},
    {World::kRunning, {"-l", "0x5-6"}, 1, "bad_entry_id"},
    {World::kRunning, {"-l", "5-"}, 1, "bad_entry_id"},
    {World::kRunning, {"-r"}, 0, "success"},
    {World::kRunning, {"-l"}, 0, "l_empty"},

    // Counters and the size format.
    {World::kRunning, {"-c"}, 0, "c_999_1000", 0, Plant::kNone, SetTotals<999, 1000>},
    {World::kRunning, {"-c"}, 0, "c_1043333_1043334", 0, Plant::kNone, SetTotals<1043333, 1043334>},
    {World::kRunning, {"-c"}, 0, "c_1068373114_1068373115", 0, Plant::kNone, SetTotals<1068373114, 1068373115>},
    {World::kRunning, {"-c"}, 0, "c_0_minus_1", 0, Plant::kNone, SetTotals<0, -1>},
    {World::kRunning, {"-c"}, 0, "c_1_large", 0, Plant::kNone, SetTotals<1, 5000000000000>},
    {World::kRunning, {"-R"}, 0, "success"},
    {World::kRunning, {"-c"}, 0, "c_0_0"},

    // Connections, tunnels, disconnection.
    {World::kRunning, {"-a"}, 0, "a_none"},
    {World::kRunning, {"-t"}, 0, "t_none"},
    {World::kRunning, {"-D", kTunnelId}, 0, "d_sent"},
    {World::kRunning, {"-D", kTunnelId + "0"}, 1, "bad_tunnel_id"},
    {World::kRunning, {"-D", "g" + kTunnelId.substr(1)}, 1, "bad_tunnel_id"},

    // Settings files; the temporary file never stays behind, and what
    // somebody put at its path is neither followed nor removed.
    {World::kRunning, {"-s", "@/ok.zpsx"}, 0, "success"},
    {World::kRunning, {"-s", "/tmp/absent.zpsx"}, 1, "s_absent"},
    {World::kRunning, {"-s", "@/"}, 1, "s_folder"},
    {World::kRunning, {"-s", "@/bad_version.zpsx"}, 1, "s_bad_version"},
    {World::kRunning, {"-s", "@/relative_program.zpsx"}, 1, "s_relative_program"},
    {World::kRunning, {"-s", "@/encrypted.zpsx"}, 1, "s_encrypted_no_terminal"},
    {World::kRunning, {"-s", "@/ok.zpsx"}, 1, "s_exists", 0, Plant::kLink},
    {World::kRunning, {"-s", "@/ok.zpsx"}, 1, "s_exists", 0, Plant::kFile},
    {World::kRunning, {"-s", "@/ok.zpsx"}, 1, "s_not_stored", 0, Plant::kNone, BlockRulesetFile, FreeRulesetFile},

    // The explainer: the command line, then the rules of ok.zpsx as the
    // service applies them, asked by a user outside the administrators' group.
    {World::kRunning, {"-x"}, 1, "x_missing_argument"},
    {World::kRunning, {"-x", "/usr/bin/curl", "10.0.0.7"}, 1, "usage"},
    {World::kRunning, {"-x", "/usr/bin/curl", "10.0.0.7", "443", "tcp"}, 1, "usage"},
    {World::kRunning, {"-x", "/usr/bin/curl", "10.0.0.7", "443", "udp", "now"}, 1, "too_many"},
    {World::kRunning, {"-x", "/usr/bin/curl", "10.0.0.7", "0"}, 1, "x_bad_port"},
    {World::kRunning, {"-x", "/usr/bin/curl", "10.0.0.7", "65536"}, 1, "x_bad_port"},
    {World::kRunning, {"-x", "/usr/bin/curl", "10.0.0.7", "+443"}, 1, "x_bad_port"},
    {World::kRunning, {"-x", "/usr/bin/curl", "bad host", "443"}, 1, "x_bad_host"},
    {World::kRunning, {"-s", "@/ok.zpsx"}, 0, "success"},
    {World::kRunning, {"-e"}, 0, "q_enabled"},
    {World::kRunning, {"-x", "/usr/bin/curl", "10.0.0.7", "443"}, 0, "x_curl", kNobody},
    {World::kRunning, {"-x", "/USR/BIN/CURL", "10.0.0.7", "443", "udp"}, 0, "x_no_rule", kNobody},
    {World::kRunning, {"-x", "/usr/bin/wget", "10.0.0.7", "443"}, 0, "x_wget", kNobody},
    // A link is asked about by the program's own path, as the service sees it.
    {World::kRunning, {"-x", "/tmp/curl-link", "10.0.0.7", "443"}, 0, "x_curl", kNobody, Plant::kNone, LinkCurl},

    // A user outside the administrators' group: statistics yes,
    // configuration no, until the check is switched off.
    {World::kRunning, {"-d"}, 1, "apply_denied", kNobody},
    {World::kRunning, {"-o", "ErrorLog=false"}, 1, "apply_denied", kNobody},
    {World::kRunning, {"-s", "@/ok.zpsx"}, 1, "apply_denied", kNobody},
    {World::kRunning, {"-r"}, 1, "action_denied", kNobody},
    {World::kRunning, {"-R"}, 1, "action_denied", kNobody},
    {World::kRunning, {"-D", kTunnelId}, 1, "action_denied", kNobody},
    {World::kRunning, {"-e"}, 0, "q_enabled", kNobody},
    {World::kRunning, {"-c"}, 0, "c_0_0", kNobody},
    {World::kRunning, {"-l"}, 0, "l_empty", kNobody},
    {World::kRunning, {"-a"}, 0, "a_none", kNobody},
    {World::kRunning, {"-t"}, 0, "t_none", kNobody},
    {World::kRunning, {"-o", "AdminCheck=false"}, 0, "o_admincheck_false"},
    {World::kRunning, {"-d"}, 0, "q_disabled", kNobody},
    {World::kRunning, {"-x", "/usr/bin/curl", "10.0.0.7", "443"}, 0, "x_switched_off", kNobody},
    {World::kRunning, {"-s", "@/ok.zpsx"}, 0, "success", kNobody},
    {World::kRunning, {"-r"}, 0, "success", kNobody},
    {World::kRunning, {"-o", "AdminCheck=true"}, 0, "o_admincheck_true", kNobody},
    {World::kRunning, {"-e"}, 1, "apply_denied", kNobody},
};

std::string Describe(const Case& c) {
  std::string s = "zlvadmin";
  for (const auto& a : c.args) s += " " + a;
  if (c.uid != 0) s += " (as " + std::to_string(c.uid) + ")";
  return s;
}

// After a run: nothing at the temporary file's path, or exactly what was
// planted there, and the link's target untouched.
void ExpectTempFile(pid_t pid, Plant plant) {
  std::string path = TempPath(pid);
  struct stat st;
  switch (plant) {
    case Plant::kNone:
      EXPECT_NE(0, ::lstat(path.c_str(), &st)) << path << " was left behind";
      break;
    case Plant::kLink:
      ASSERT_EQ(0, ::lstat(path.c_str(), &st));
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ("victim\n", Slurp(kVictim));
      break;
    case Plant::kFile:
      EXPECT_EQ("planted\n", Slurp(path));
      break;
  }
  ::unlink(path.c_str());
}

void RunWorld(World world) {
  ZLV_IN_NAMESPACE(kNet, [world] {
    CWorld w(world);
    std::ofstream(kVictim) << "victim\n";
    for (const Case& c : kCases) {
      if (c.world != world) continue;
      SCOPED_TRACE(Describe(c));
      std::vector<std::string> args = c.args;
      for (auto& a : args)
        if (a.rfind("@/", 0) == 0) a = kFixtures + a.substr(1);
      if (c.before) c.before();
      RunResult r = RunZlvadmin(args, {.uid = c.uid, .plant = c.plant});
      if (c.after) c.after();
      ExpectRun(r, c.exit, c.expect);
      ExpectTempFile(r.pid, c.plant);
    }
  });
}

TEST(Zlvadmin, WithoutTheInstallation) { RunWorld(World::kNotInstalled); }
TEST(Zlvadmin, BeforeSetupIsComplete) { RunWorld(World::kNotSetUp); }
TEST(Zlvadmin, ExtensionNotLoaded) { RunWorld(World::kNotLoaded); }
TEST(Zlvadmin, ExtensionRunning) { RunWorld(World::kRunning); }

// ---- the passphrase on a terminal ----

struct TerminalRun {
  int exit = -1;
  std::string transcript;  // everything the terminal showed
  pid_t pid = 0;
};

// Reads the terminal until `text` has appeared `count` times in all, or it ends.
bool ReadUntil(int fd, std::string* seen, const std::string& text, int count) {
  auto occurrences = [&] {
    int n = 0;
    for (size_t at = seen->find(text); at != std::string::npos; at = seen->find(text, at + 1)) ++n;
    return n;
  };
  while (occurrences() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Runs "zlvadmin -s file" on a new pseudo-terminal and answers each prompt
// with the next line of `answers`.
TerminalRun ApplyOnTerminal(const std::string& file, const std::vector<std::string>& answers) {
  Invocation inv({"-s", kFixtures + "/" + file});
  TerminalRun r;
  int master = -1;
  r.pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (r.pid == 0) ExecTool(inv.argv.data(), inv.envp.data(), {});
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_TRUE(ReadUntil(master, &r.transcript, "Passphrase: ", static_cast<int>(i) + 1)) << r.transcript;
    std::string line = answers[i] + "\n";
    EXPECT_EQ(static_cast<ssize_t>(line.size()), ::write(master, line.data(), line.size()));
  }
  ReadUntil(master, &r.transcript, "\x01", 1);  // to the end
  ::close(master);
  r.exit = Wait(r.pid);
  return r;
}

TEST(Zlvadmin, AsksForThePassphraseOnTheTerminalWithoutEcho) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CWorld w(World::kRunning);
    // An empty answer is asked again; the passphrase is never shown.
    TerminalRun r = ApplyOnTerminal("encrypted.zpsx", {"", "correct horse"});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("Passphrase: \r\nPassphrase: \r\nSuccess.\r\n", r.transcript);
    ExpectTempFile(r.pid, Plant::kNone);
    CRsetRef* ref = CRsetRef::GetUptodate();
    ASSERT_NE(nullptr, ref);
    ASSERT_EQ(1u, ref->rset->proxies.size());
    EXPECT_EQ("P", ref->rset->proxies[0]->name);
    EXPECT_FALSE(ref->rset->proxies[0]->password.empty());
    ref->Release();

    r = ApplyOnTerminal("encrypted.zpsx", {"other horse"});
    EXPECT_EQ(1, r.exit);
    EXPECT_EQ(
        "Passphrase: \r\nError: Failed to load settings from XML: proxy 1: 'password' decryption error.\r\n",
        r.transcript);
  });
}

// ---- the temporary file when the program is stopped ----

TEST(Zlvadmin, TemporaryFileGoesWhenTheProgramIsStopped) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CWorld w(World::kRunning);
    // A control socket that takes the request and never answers.
    HideSocket();
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CReallocBuffer sa;
    ASSERT_TRUE(CLocalSockets::Sockaddr(kControlSocketPath, &sa));
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(sa.data), static_cast<socklen_t>(sa.len)));
    ASSERT_EQ(0, ::listen(silent, 8));
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Invocation inv({"-s", kFixtures + "/ok.zpsx"});
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(sig);
      pid_t pid = StartZlvadmin(inv, {}, devnull, devnull);
      struct stat st;
      ASSERT_TRUE(WaitFor([&] { return ::lstat(TempPath(pid).c_str(), &st) == 0; })) << "no temporary file";
      EXPECT_EQ(0600u, st.st_mode & 0777);
      ::kill(pid, sig);
      EXPECT_EQ(128 + sig, Wait(pid));
      ExpectTempFile(pid, Plant::kNone);
    }
    ::close(devnull);
    ::close(silent);
    ::unlink(kControlSocketPath);
    ShowSocket();
  });
}

// ---- live connections and the error log of real tunnels ----

TEST(Zlvadmin, ListsLiveConnectionsWhileATransferRuns) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CWorld w(World::kRunning);
    CLoopbackServer echo(ServeEcho, 4711);
    int fd = ConnectTcp(RequestTunnel(TunnelTo("127.0.0.1", echo.port)));
    ASSERT_GE(fd, 0);
    std::string block(1500, 'z');
    char back[1500];
    ASSERT_TRUE(SendAll(fd, block.data(), block.size()) && RecvAll(fd, back, sizeof back));
    CControlClient stats;
    ASSERT_TRUE(WaitFor([&] { return stats.Counts().received == 1500; }));
    ExpectRun(RunZlvadmin({"-a"}), 0, "a_live");
    ExpectRun(RunZlvadmin({"-c"}), 0, "c_live");
    ExpectRun(RunZlvadmin({"-t"}), 0, "t_none");
    ::close(fd);
  });
}

// A failed proxy connection of the tunnel server: a SOCKS5 hop on a port
// where nothing listens.
void FailOneTunnel() {
  CProxyServers hop;
  PROXY_SERVER p;
  p.name = "closed";
  p.type = PROXY_SERVER::kSocks5;
  p.host = "127.0.0.1";
  p.port = 1;
  hop.Add(p);
  int fd = ConnectTcp(RequestTunnel(TunnelTo("example.com", 443, hop)));
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST(Zlvadmin, EntryIdFromAListingListsOnlyNewerEntries) {
  ZLV_IN_NAMESPACE(kNet, [] {
    CWorld w(World::kRunning);
    CControlClient stats;
    FailOneTunnel();
    ASSERT_TRUE(WaitFor([&] { return stats.Log().size() == 1; }));
    RunResult first = RunZlvadmin({"-l"});
    ExpectRun(first, 0, "l_live");
    size_t at = first.out.rfind("Entry ID: ");
    ASSERT_NE(std::string::npos, at);
    std::string id = first.out.substr(at + 10, first.out.size() - at - 11);

    ExpectRun(RunZlvadmin({"-l", id}), 0, "l_none_newer");
    FailOneTunnel();
    ASSERT_TRUE(WaitFor([&] { return stats.Log().size() == 2; }));
    RunResult newer = RunZlvadmin({"-l", id});
    ExpectRun(newer, 0, "l_live");
    EXPECT_EQ(std::string::npos, newer.out.find("Entry ID: " + id + "\n")) << "the known entry came again";
  });
}

// ---- the tunnel records (the SSH client that fills them is not here yet) ----

TEST(ZlvadminText, SshTunnelRecords) {
  SVC_STAT_SSH_TUNNEL a;
  a.start_time = 1000;
  a.proxy_name = "bastion";
  a.via_names = {"office SOCKS5", "edge\x1b[0m"};
  a.encryption = "aes128-ctr/hmac-sha2-256";
  a.sent = 2048;
  a.received = 1500000;
  for (int i = 0; i < 16; ++i) {
    a.server_hash[i] = static_cast<unsigned char>(i);
    a.via_hash[i] = static_cast<unsigned char>(0xF0 + i);
  }
  SVC_STAT_SSH_TUNNEL b;
  b.start_time = 1000 - 3600 * 25;
  b.proxy_name = "direct";
  b.encryption = "chacha20-poly1305";
  b.disconnect_scheduled = true;
  std::vector<SVC_STAT_SSH_TUNNEL> list = {a, b};
  std::string text = CZlvAdminText::List(list, [](const auto& t) { return CZlvAdminText::SshTunnel(t, 1000 + 3725); });
  EXPECT_EQ(Expected("t_records.out"), text);
}

}  // namespace

// ---- bash completion ----

TEST(ZlvadminCompletion, OffersTheOptionsAndTheOptionNames) {
  struct Row {
    const char* words;  // the command line so far; the last word is completed
    const char* offered;
  };
  const Row kRows[] = {
      {"zlvadmin ''", "-q -e -d -s -l -r -c -R -a -t -D -o -x"},
      {"zlvadmin -", "-q -e -d -s -l -r -c -R -a -t -D -o -x"},
      {"zlvadmin -x /usr/bin/cur", "/usr/bin/curl"},
      {"zlvadmin -x /usr/bin/curl localhos", "localhost"},
      {"zlvadmin -x /usr/bin/curl localhost 443 ''", "udp"},
      {"zlvadmin -o ''", "ErrorLog AdminCheck DisableNagle ErrorLog= AdminCheck= DisableNagle="},
      {"zlvadmin -o Ad", "AdminCheck AdminCheck="},
      {"zlvadmin -o D", "DisableNagle DisableNagle="},
      {"zlvadmin -q ''", ""},
  };
  for (const Row& row : kRows) {
    std::string script = std::string("source '") + ZLV_ZLVADMIN_COMPLETION + "'; COMP_WORDS=(" + row.words +
                         "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _zlvadmin; echo \"${COMPREPLY[*]}\"";
    std::string command = "bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string got;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) got += buf;
    EXPECT_EQ(0, ::pclose(p));
    EXPECT_EQ(std::string(row.offered) + "\n", got) << row.words;
  }
}
