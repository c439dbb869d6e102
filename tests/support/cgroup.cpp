/*
 * Moves the test process into a new cgroup-v2 folder and back. Join() makes the folder below the
 * one the process is in and sets path_ only once the move has worked, so with an empty path_
 * Leave() does nothing and AnythingAttached() is false. Leave() goes back to home_ first, since a
 * folder with members cannot be removed.
 */
#include "tests/support/cgroup.h"

#include "platform/linux/kernel_decider.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace zlvtest {

namespace {

// This process's folder below the root ("0::/path" of /proc/self/cgroup).
std::string Own() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "/";
}

bool MoveInto(const std::string& dir) {
  std::ofstream procs(dir + "/cgroup.procs");
  // std::endl flushes, so a refusal by the kernel shows in the stream's state before good() is
  // asked.
  procs << ::getpid() << std::endl;
  return procs.good();
}

}  // namespace

bool TestCgroup::Join(std::string* why) {
  if (!path_.empty()) return true;
  const std::string root = zlv::platform::KernelDecider::CgroupRoot();
  if (root.empty()) {
    *why = "no cgroup-v2 hierarchy is mounted";
    return false;
  }
  std::string own = Own();
  // In the root folder the path is "/"; dropping it avoids a double slash in the new name.
  if (own == "/") own.clear();
  home_ = root + own;
  // The counter keeps several objects of one process apart: zlvtest-4711-0, then zlvtest-4711-1.
  static std::atomic<int> serial{0};
  const std::string dir = home_ + "/zlvtest-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  if (::mkdir(dir.c_str(), 0755) != 0) {
    *why = dir + ": " + std::strerror(errno);
    return false;
  }
  if (!MoveInto(dir)) {
    *why = dir + ": the process cannot join it";
    ::rmdir(dir.c_str());
    return false;
  }
  path_ = dir;
  return true;
}

void TestCgroup::Leave() {
  if (path_.empty()) return;
  MoveInto(home_);
  // Children that ended a moment ago may still count as members.
  for (int i = 0; i < 250 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  path_.clear();
}

bool TestCgroup::AnythingAttached(std::string* out) const {
  int fds[2];
  if (path_.empty() || ::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execl("/usr/sbin/bpftool", "bpftool", "cgroup", "show", path_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out != nullptr) *out = got;
  // bpftool prints a header line only when something is attached.
  return got.find("AttachType") != std::string::npos || got.find("connect") != std::string::npos ||
         got.find("sendmsg") != std::string::npos;
}

}  // namespace zlvtest
