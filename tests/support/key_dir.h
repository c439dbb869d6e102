// A temporary folder of key files that ssh-keygen writes for a test, removed
// with the object.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace zlvtest {

class CKeyDir {
 public:
  CKeyDir() {
    char t[] = "/tmp/zlv-keys-XXXXXX";
    const char* d = ::mkdtemp(t);
    dir_ = d != nullptr ? d : "";
  }
  ~CKeyDir() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  CKeyDir(const CKeyDir&) = delete;
  CKeyDir& operator=(const CKeyDir&) = delete;

  // Runs ssh-keygen with `args` on the file `name` ("-t ed25519 -N ''");
  // what it printed.
  std::string Keygen(const std::string& args, const std::string& name) const {
    return Run("ssh-keygen -q " + args + " -f '" + Path(name) + "' -C zlvtest");
  }
  // A shell command's standard output and error.
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen((cmd + " 2>&1 </dev/null").c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The "SHA256:..." fingerprint that ssh-keygen -l prints for a key file.
  static std::string Fingerprint(const std::string& path) {
    std::istringstream words(Run("ssh-keygen -l -f '" + path + "'"));
    std::string bits, fp;
    words >> bits >> fp;
    return fp;
  }

 private:
  std::string dir_;
};

}  // namespace zlvtest
