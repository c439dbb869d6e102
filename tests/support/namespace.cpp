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
#include <algorithm>
#include <string>
#include <vector>

#include "foundation/counted_ref.h"
#include "platform/paths.h"

namespace zlvtest {
namespace {

constexpr int kNoNamespace = 77;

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
  if (const char* why = MakeSystemPathsPrivate(opts.extra_tmpfs)) return why;
  if (opts.net && !LoopbackUp()) return "cannot bring loopback up";
  return nullptr;
}

}  // namespace

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool Under(const std::string& path, const std::string& root) {
  return path == root || root == "/" || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                         path[root.size()] == '/');
}

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The mounts that make the system paths private, shallowest first so that a
// deeper one lands on top of the one above it.
class PrivatePaths {
 public:
  // `dir` starts out empty or absent, and what is made under it stays here.
  void Fresh(const std::string& dir) {
    if (Exists(dir)) {
      Add(dir, true);
    } else {
      Writable(Parent(dir));
    }
  }
  // What is written under `dir` stays here; its content stays visible.
  void Writable(std::string dir) {
    while (!Exists(dir)) dir = Parent(dir);
    Add(dir, false);
  }

  const char* Mount() {
    std::sort(mounts_.begin(), mounts_.end(), [](const Op& a, const Op& b) { return a.depth < b.depth; });
    // The run-time folder is volatile and the machine's own: the tests get an
    // empty one, which also holds the upper layers of the overlays.
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return "cannot mount tmpfs on /run";
    struct stat st;
    if (::lstat("/var/run", &st) == 0 && S_ISDIR(st.st_mode) &&
        ::mount("tmpfs", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return "cannot mount tmpfs on /var/run";
    ::mkdir(kLayers, 0700);
    std::vector<std::string> done = {"/run", "/var/run"};
    int n = 0;
    for (const Op& op : mounts_) {
      if (op.empty) {
        if (::mount("tmpfs", op.dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
          return "cannot mount tmpfs";
        done.push_back(op.dir);
        continue;
      }
      if (std::any_of(done.begin(), done.end(), [&](const std::string& d) { return Under(op.dir, d); })) continue;
      if (op.dir == "/") return "a system path of the build has no folder but / to overlay";
      std::string layer = std::string(kLayers) + "/" + std::to_string(n++);
      std::string upper = layer + "/upper", work = layer + "/work";
      if (::mkdir(layer.c_str(), 0700) != 0 || ::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0)
        return "cannot make an overlay's layers";
      // The upper folder takes the mode of the folder it covers.
      if (::stat(op.dir.c_str(), &st) == 0) ::chmod(upper.c_str(), st.st_mode & 07777);
      std::string data = "lowerdir=" + op.dir + ",upperdir=" + upper + ",workdir=" + work;
      if (::mount("overlay", op.dir.c_str(), "overlay", MS_NOSUID | MS_NODEV, data.c_str()) != 0)
        return "cannot mount an overlay (is the overlay file system available?)";
      done.push_back(op.dir);
    }
    return nullptr;
  }

 private:
  static constexpr char kLayers[] = "/run/zlvtest-layers";
  struct Op {
    std::string dir;
    bool empty;
    size_t depth;
  };
  void Add(const std::string& dir, bool empty) {
    for (const Op& op : mounts_)
      if (op.dir == dir && op.empty == empty) return;
    mounts_.push_back({dir, empty, static_cast<size_t>(std::count(dir.begin(), dir.end(), '/')) - (dir == "/")});
  }
  std::vector<Op> mounts_;
};

}  // namespace

const char* MakeSystemPathsPrivate(const std::vector<std::string>& extraFresh) {
  PrivatePaths p;
  // The system's temporary folder keeps its content (a checkout or build
  // folder there stays usable) while the tests' files stay in the namespace.
  p.Writable("/tmp");
  for (const char* dir : {zlv::paths::kProgramDir, zlv::paths::kStateDir, zlv::paths::kRunDir, zlv::paths::kUnitDir})
    p.Fresh(dir);
  p.Fresh(Parent(zlv::paths::kServiceUnit));
  for (const char* program : {zlv::paths::kAdmin, zlv::paths::kSetup}) p.Writable(Parent(program));
  for (const std::string& dir : extraFresh) p.Fresh(dir);
  return p.Mount();
}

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
