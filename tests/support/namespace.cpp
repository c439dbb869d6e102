#include "tests/support/namespace.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/counted_ref.h"

namespace zlvtest {
namespace {

constexpr int kNoNamespace = 77;

void MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
}

bool LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Returns 0 when the namespaces are ready, an explanation otherwise.
const char* EnterNamespaces(const NsOptions& opts) {
  int flags = CLONE_NEWNS | (opts.net ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) return "unshare failed (needs root or CAP_SYS_ADMIN)";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
  std::vector<std::string> dirs = {"/Applications", "/Library", "/var/run", "/usr/local/bin", "/tmp"};
  dirs.insert(dirs.end(), opts.extra_tmpfs.begin(), opts.extra_tmpfs.end());
  for (const auto& d : dirs) {
    MakeDirs(d);
    if (::mount("tmpfs", d.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return "cannot mount tmpfs";
  }
  ::chmod("/Applications", 0755);
  ::chmod("/Library", 0755);
  if (opts.net && !LoopbackUp()) return "cannot bring loopback up";
  return nullptr;
}

}  // namespace

void RunInNamespace(const NsOptions& opts, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    if (const char* why = EnterNamespaces(opts)) {
      std::fprintf(stderr, "namespace: %s\n", why);
      _exit(kNoNamespace);
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) {
    const char* require = std::getenv("ZLV_REQUIRE_NAMESPACES");
    if (require != nullptr && std::strcmp(require, "1") == 0) {
      FAIL() << "private namespaces are required here but the machine refused them";
    }
    GTEST_SKIP() << "private namespaces unavailable (run as root to include this test)";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "namespace child died by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(0, WEXITSTATUS(status)) << "assertions failed inside the namespace (see above)";
}

int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

int AsUser(unsigned uid, unsigned gid, const std::function<int()>& fn) {
  // The child of this multithreaded process runs code that takes the
  // process-wide sockets_lock. Forking while another thread holds it would
  // leave the child's copy locked for ever, so the fork happens under the
  // lock, and the child starts with a fresh one (its thread is not the owner).
  sockets_lock.lock();
  pid_t pid = ::fork();
  if (pid == 0) {
    new (&sockets_lock) CRecursiveMutex();
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(100);
    int rc = 101;
    try {
      rc = fn();
    } catch (...) {
    }
    _exit(rc);
  }
  sockets_lock.unlock();
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

}  // namespace zlvtest
