// Helpers of the setup tests, used inside a private mount namespace: an
// installation, runs of installed programs with given input, file facts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/paths.h"

namespace zlvtest {

using zlv::paths::kKeyFile;
using zlv::paths::kRulesetFile;

// Copies the built program to its installed path `dest` (mode 0755).
void InstallProgram(const std::string& built, const std::string& dest);
// Writes a shell script to `path` as an executable.
void WriteScript(const std::string& path, const std::string& body);

struct RunResult {
  std::string out;
  int status = -1;  // exit status, or -1 when the program died
};

// Runs argv with `input` on standard input and standard output captured;
// `uid` other than 0 drops to that user and group first. `env` adds variables.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "", uid_t uid = 0,
                     const std::vector<std::string>& env = {});

bool Exists(const std::string& path);        // without following a link
int ModeOf(const std::string& path);         // permission bits, -1 when missing
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, int mode = 0644);

}  // namespace zlvtest
