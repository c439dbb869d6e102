#include "tests/netproxy/netproxy_lab.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "foundation/prefs.h"
#include "platform/paths.h"
#include "ruleset/rset_file.h"

namespace zlvtest {

namespace {

const unsigned char kKey[kCryptKeyLen] = {1, 2, 3, 4, 5, 6, 7, 8};

bool Ended(pid_t pid, int* status, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

void InstallProduct(const CRset* rset, bool setupComplete, bool withKey) {
  std::filesystem::create_directories(zlv::paths::kProgramDir);
  std::filesystem::create_directories(zlv::paths::kStateDir);
  ASSERT_TRUE(CInstallationId::Init());
  ASSERT_TRUE(CZlvPrefMnpl::Init());
  if (setupComplete) ASSERT_TRUE(CZlvPrefMnpl::MarkSetupComplete());
  if (withKey) ASSERT_TRUE(CCryptKeyMnpl::SaveKey(kKey));
  if (rset != nullptr) {
    std::string err;
    ASSERT_TRUE(CRsetMnpl::SaveRuleset(rset, kKey, err)) << err;
  }
}

NetproxyProcess::NetproxyProcess() {
  ::unlink(syslog_path_.c_str());
  syslog_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, syslog_path_.c_str(), sizeof un.sun_path - 1);
  EXPECT_EQ(0, ::bind(syslog_fd_, reinterpret_cast<sockaddr*>(&un), sizeof un)) << std::strerror(errno);
  // The readiness socket, as a service manager offers it: an abstract name,
  // private to this network namespace.
  static std::atomic<int> count{0};
  notify_name_ = "@zlv-netproxy-ready-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
  notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un nu{};
  nu.sun_family = AF_UNIX;
  std::memcpy(nu.sun_path + 1, notify_name_.data() + 1, notify_name_.size() - 1);
  EXPECT_EQ(0, ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&nu),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notify_name_.size())))
      << std::strerror(errno);
}

NetproxyProcess::~NetproxyProcess() {
  if (pid_ > 0) Stop(SIGKILL);
  ::close(syslog_fd_);
  ::close(notify_fd_);
}

namespace {

// In the program's own mount namespace: a /dev holding the usual device
// nodes of the real one and, as "log", the test's socket.
void PrivateDev(const std::string& logSocket) {
  ::unshare(CLONE_NEWNS);
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  ::mkdir("/tmp/.realdev", 0700);
  ::mount("/dev", "/tmp/.realdev", nullptr, MS_BIND | MS_REC, nullptr);
  ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
  for (const char* n : {"null", "zero", "random", "urandom", "full", "tty", "console"}) {
    std::string d = std::string("/dev/") + n;
    ::close(::open(d.c_str(), O_CREAT | O_WRONLY, 0666));
    ::mount((std::string("/tmp/.realdev/") + n).c_str(), d.c_str(), nullptr, MS_BIND, nullptr);
  }
  ::symlink("/proc/self/fd", "/dev/fd");
  ::close(::open("/dev/log", O_CREAT | O_WRONLY, 0666));
  ::mount(logSocket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr);
}

// The capabilities the service's unit leaves it ("CapabilityBoundingSet="),
// as numbers; false when the unit names one this table does not know.
bool UnitCapabilities(std::vector<int>* caps) {
  static const std::pair<const char*, int> kNames[] = {
      {"CAP_CHOWN", 0},        {"CAP_DAC_OVERRIDE", 1},  {"CAP_DAC_READ_SEARCH", 2}, {"CAP_FOWNER", 3},
      {"CAP_KILL", 5},         {"CAP_SETGID", 6},        {"CAP_SETUID", 7},          {"CAP_NET_BIND_SERVICE", 10},
      {"CAP_NET_ADMIN", 12},   {"CAP_NET_RAW", 13},      {"CAP_IPC_LOCK", 14},       {"CAP_IPC_OWNER", 15},
      {"CAP_SYS_PTRACE", 19},  {"CAP_SYS_ADMIN", 21},    {"CAP_SYS_RESOURCE", 24},   {"CAP_PERFMON", 38},
      {"CAP_BPF", 39},
  };
  std::ifstream in(ZLV_SERVICE_UNIT);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind("CapabilityBoundingSet=", 0) != 0) continue;
    found = true;
    std::istringstream words(line.substr(line.find('=') + 1));
    std::string w;
    while (words >> w) {
      auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return w == n.first; });
      if (it == std::end(kNames)) return false;
      caps->push_back(it->second);
    }
  }
  return found;
}

// Makes the mount at `path` (a mount of its own first, with `bind`) read-only
// or writable, with every mount below it when `below`.
bool SetReadOnly(const char* path, bool readOnly, bool bind, bool below) {
  struct {
    uint64_t attr_set, attr_clr, propagation, userns_fd;
  } attr{readOnly ? 1u : 0u, readOnly ? 0u : 1u, 0, 0};  // MOUNT_ATTR_RDONLY
  if (bind && ::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  return ::syscall(SYS_mount_setattr, AT_FDCWD, path, below ? 0x8000 /* AT_RECURSIVE */ : 0, &attr, sizeof attr) == 0;
}

// In the program's own mount namespace, just before it starts: the
// restrictions the service's unit puts on it. Every file system read-only
// but /dev, /proc, its state and run-time folders and the one system setting
// it changes (ProtectSystem=strict, ProtectKernelTunables, StateDirectory,
// RuntimeDirectory, ReadWritePaths), no home folders (ProtectHome), no new
// privileges, and only the capabilities of the unit's bounding set. The
// system call and address family filters are not applied here.
bool AsTheUnitRunsIt() {
  std::vector<int> keep;
  if (!UnitCapabilities(&keep)) return false;
  std::filesystem::create_directories(zlv::paths::kStateDir);
  std::filesystem::create_directories(zlv::paths::kRunDir);
  if (!SetReadOnly("/", true, false, true)) return false;
  for (const char* home : {"/home", "/root", "/run/user"}) {
    struct stat st;
    if (::stat(home, &st) == 0 && ::mount("tmpfs", home, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return false;
  }
  const char* keepalive = "/proc/sys/net/ipv4/tcp_keepalive_intvl";
  if (!SetReadOnly("/dev", false, false, true) || !SetReadOnly("/proc", false, false, true) ||
      !SetReadOnly("/proc/sys", true, true, true) || !SetReadOnly(keepalive, false, true, false) ||
      !SetReadOnly(zlv::paths::kStateDir, false, true, false) || !SetReadOnly(zlv::paths::kRunDir, false, true, false))
    return false;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
    if (std::find(keep.begin(), keep.end(), cap) == keep.end() && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
      return false;
  return true;
}

}  // namespace

std::string NetproxyProcess::SystemLog() const {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(syslog_fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    syslog_.append(buf, static_cast<size_t>(n));
    syslog_ += '\n';
  }
  return syslog_;
}

bool NetproxyProcess::Start(bool waitReady) {
  // ZLV_TEST_KERNEL_DECISIONS=off runs every test on the path without
  // kernel programs, where the service receives every flow.
  const char* mode = std::getenv("ZLV_TEST_KERNEL_DECISIONS");
  std::string why;
  const bool kernel = kernel_ && !(mode != nullptr && std::strcmp(mode, "off") == 0) && cgroup_.Join(&why);
  char stale[256];
  while (::recv(notify_fd_, stale, sizeof stale, 0) > 0) {
  }  // a message of an earlier start not waited for
  std::fflush(stdout);
  std::fflush(stderr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::unshare(CLONE_NEWIPC);  // a status segment of its own
    // Opened before the program's own mount namespace exists: a file open for
    // writing there would keep its file system from turning read-only.
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    PrivateDev(syslog_path_);
    ::setenv("NOTIFY_SOCKET", notify_name_.c_str(), 1);
    if (kernel)
      ::setenv("ZELVANE_CGROUP", cgroup_.path().c_str(), 1);
    else
      ::setenv("ZELVANE_KERNEL_DECISIONS", "off", 1);  // never the machine's own cgroups
    if (open_files_ != 0) {
      rlimit rl{open_files_, open_files_};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
    }
    if (!AsTheUnitRunsIt()) {
      std::fprintf(stderr, "cannot put the unit's restrictions on netproxy: %s\n", std::strerror(errno));
      _exit(125);
    }
    ::execl(ZLV_NETPROXY_BIN, ZLV_NETPROXY_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!waitReady) return true;
  // Ready is what netproxy tells the service manager once programs' flows
  // are intercepted; its table is in place by then.
  for (int i = 0; i < 1500; ++i) {
    if (ReadyMessage()) {
      EXPECT_TRUE(TableInstalled()) << "netproxy said it was ready before its table was installed";
      return true;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "netproxy ended at start: " << ExitCode(status) << "\n" << Log();
      return false;
    }
  }
  ADD_FAILURE() << "netproxy did not say it was ready\n" << Log();
  return false;
}

bool NetproxyProcess::ReadyMessage() {
  pollfd p{notify_fd_, POLLIN, 0};
  if (::poll(&p, 1, 20) <= 0) return false;
  char buf[256];
  ssize_t n = ::recv(notify_fd_, buf, sizeof buf, 0);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("READY=1") != std::string_view::npos;
}

int NetproxyProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  return Wait(60);
}

int NetproxyProcess::Wait(int seconds) {
  if (pid_ <= 0) return -1;
  int status = 0;
  if (!Ended(pid_, &status, seconds)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  return ExitCode(status);
}

std::string NetproxyProcess::Log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str() + SystemLog();
}

bool TableInstalled() {
  std::string out;
  RunProgram({"/usr/sbin/nft", "list", "tables"}, &out);
  return out.find("table inet zelvane") != std::string::npos;
}

int RunProgram(const std::vector<std::string>& argv, std::string* out, int timeoutSeconds) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    ::execv(v[0], v.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  if (!Ended(pid, &status, timeoutSeconds)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (out != nullptr) *out = got;
  return ExitCode(status);
}

bool CopyProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec) &&
         ::chmod(to.c_str(), 0755) == 0;
}

Burst OpenAtOnce(const std::string& addr, int port, int count) {
  struct Conn {
    int fd;
    bool sent = false;
  };
  std::vector<Conn> open;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  Burst b;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      ++b.refused;
      continue;
    }
    open.push_back({fd});
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    for (const Conn& c : open) p.push_back({c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
    if (::poll(p.data(), p.size(), 1000) <= 0) continue;
    std::vector<Conn> next;
    for (size_t i = 0; i < open.size(); ++i) {
      Conn c = open[i];
      if (p[i].revents == 0) {
        next.push_back(c);
        continue;
      }
      char buf[8];
      bool ok = c.sent ? ::recv(c.fd, buf, sizeof buf, 0) == 4 : ::send(c.fd, "ping", 4, MSG_NOSIGNAL) == 4;
      if (!ok) {
        ::close(c.fd);
        ++b.refused;
      } else if (c.sent) {
        ::fcntl(c.fd, F_SETFL, 0);
        b.echoed.push_back(c.fd);
      } else {
        c.sent = true;
        next.push_back(c);
      }
    }
    open.swap(next);
  }
  b.waiting = static_cast<int>(open.size());
  for (const Conn& c : open) ::close(c.fd);
  return b;
}

sockaddr_in Addr(const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

PROXY_SERVER Proxy(const std::string& name, uint32_t type, const std::string& host, int port) {
  PROXY_SERVER p;
  p.name = name;
  p.type = type;
  p.host = host;
  p.port = static_cast<uint32_t>(port);
  return p;
}

ROUTING_RULE Rule(const std::string& name, uint32_t action, uint32_t programType, const std::string& program,
                  int port) {
  ROUTING_RULE r;
  r.name = name;
  r.action = action;
  if (!program.empty()) {
    RULE_PROGRAM p;
    p.type = programType;
    p.value = program;
    r.programs.push_back(p);
  }
  if (port != 0) {
    RULE_PORT rp;
    rp.port = static_cast<uint32_t>(port);
    r.ports.push_back(rp);
  }
  return r;
}

}  // namespace zlvtest
