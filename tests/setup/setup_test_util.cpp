/*
 * Puts programs and scripts on disk, runs them as child processes and reports what they print and
 * leave behind. RunProgram feeds the input through one pipe, collects standard output through
 * another, and turns the wait status into a RunResult. WriteScript goes through WriteFile, so
 * content and mode are set in one place. Exists and ModeOf use lstat, so they describe a symbolic
 * link itself.
 */
#include "tests/setup/setup_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zlvtest {

void InstallProgram(const std::string& built, const std::string& dest) {
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path());
  std::filesystem::copy_file(built, dest, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(0, ::chmod(dest.c_str(), 0755));
}

void WriteScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input, uid_t uid,
                     const std::vector<std::string>& env) {
  RunResult r;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    // The groups go first, since a process that has given up root may no longer change them.
    // Status 125 marks a failed drop and 126 a failed exec.
    if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) _exit(125);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(126);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The programs read at most a few short answers, so the input fits the pipe.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "input not written";
  ::close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  // chmod sets the exact mode, which the umask would otherwise trim, even on a file that already
  // existed.
  ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
}

}  // namespace zlvtest
