// Starting other programs without a shell: a plain run that waits for the exit
// status, and a helper run with administrator rights whose standard output the
// caller reads.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zlv::platform {

// Runs argv[0] (looked up on PATH) with standard input closed and waits.
// Returns its exit status, or -1 with *err set when it could not be started
// or ended by a signal.
int RunProgram(const std::vector<std::string>& argv, int* err);

// One run of a helper program with administrator rights: directly when this
// process is root, otherwise through sudo. Never goes through a shell.
class CPrivilegedTool {
 public:
  enum class Start { kStarted, kNoAuthorization, kNotStarted };

  CPrivilegedTool() = default;
  CPrivilegedTool(const CPrivilegedTool&) = delete;
  CPrivilegedTool& operator=(const CPrivilegedTool&) = delete;
  ~CPrivilegedTool();

  // `path` must be absolute; `arg` is its only argument. *err receives the
  // system error number of a failure.
  Start Run(const char* path, const char* arg, int* err);
  // The helper's standard output; null until Run succeeded or after Finish.
  FILE* Output() const { return out_; }
  // Closes the output and waits for the helper. True when the administrator
  // prompt was refused or cancelled, so that the helper never ran.
  bool Finish();

 private:
  FILE* out_ = nullptr;
  pid_t pid_ = -1;
  bool via_sudo_ = false;
};

}  // namespace zlv::platform
