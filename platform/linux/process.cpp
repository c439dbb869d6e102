/*
 * Starts child programs with posix_spawn and reduces their end to one status number. RunProgram
 * waits for the child before returning, while CPrivilegedTool::Run returns with the child's output
 * on a pipe in out_. Finish then closes that pipe and reaps pid_; the destructor calls it too, so
 * a started helper is not left a zombie.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zlv::platform {
namespace {

constexpr char kSudo[] = "/usr/bin/sudo";

// The pointers borrow from `args`, which must outlive the result unchanged.
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The exit status, or 128 plus the signal that ended the program.
int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // EINTR only means a signal interrupted the wait; other failures give -1 with errno left for
    // RunProgram.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// posix_spawn with file actions that are released on every path.
class CSpawnActions {
 public:
  CSpawnActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~CSpawnActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  CSpawnActions(const CSpawnActions&) = delete;
  CSpawnActions& operator=(const CSpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

}  // namespace

int RunProgram(const std::vector<std::string>& argv, int* err) {
  CSpawnActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args = ArgvOf(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], fa.get(), nullptr, args.data(), environ);
  if (rc != 0) {
    *err = rc;
    return -1;
  }
  int status = WaitExit(pid);
  if (status < 0) *err = errno;
  return status;
}

CPrivilegedTool::~CPrivilegedTool() { Finish(); }

CPrivilegedTool::Start CPrivilegedTool::Run(const char* path, const char* arg, int* err) {
  via_sudo_ = ::geteuid() != 0;
  if (via_sudo_ && ::access(kSudo, X_OK) != 0) {
    *err = errno;
    return Start::kNoAuthorization;
  }
  int fds[2];
  // Close-on-exec keeps both original ends out of the child; the dup2 copy on its stdout lacks the
  // flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *err = errno;
    return Start::kNotStarted;
  }
  CSpawnActions fa;
  ::posix_spawn_file_actions_adddup2(fa.get(), fds[1], STDOUT_FILENO);
  std::vector<std::string> argv = via_sudo_ ? std::vector<std::string>{kSudo, "--", path, arg}
                                            : std::vector<std::string>{path, arg};
  std::vector<char*> args = ArgvOf(argv);
  int rc = ::posix_spawn(&pid_, args[0], fa.get(), nullptr, args.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    *err = rc;
    return Start::kNotStarted;
  }
  out_ = ::fdopen(fds[0], "r");
  // Without a stream the child still runs, so this counts as started and Finish can reap it.
  if (out_ == nullptr) ::close(fds[0]);
  return Start::kStarted;
}

bool CPrivilegedTool::Finish() {
  if (out_ != nullptr) {
    // Closed before waiting: a child blocked on a full pipe then fails its write instead of
    // stalling WaitExit.
    std::fclose(out_);
    out_ = nullptr;
  }
  if (pid_ < 0) return false;
  int status = WaitExit(pid_);
  pid_ = -1;
  // The helper itself always ends with status 0; through sudo anything else
  // means that sudo refused to run it.
  return via_sudo_ && status != 0;
}

}  // namespace zlv::platform
