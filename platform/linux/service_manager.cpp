// The service manager on Linux: systemd. The product's configuration is the
// unit "zelvane-netproxy.service" that the installation ships. A unit in the
// administrator's unit folder whose ExecStart runs netproxy is a configuration
// of an earlier setup: it would take the shipped unit's place, so setup removes it.
#include "platform/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/paths.h"
#include "platform/process.h"

namespace zlv::platform {
namespace {

constexpr const char* kUnitDir = zlv::paths::kUnitDir;
constexpr const char* kServiceUnit = zlv::paths::kServiceUnit;
constexpr char kUnitName[] = "zelvane-netproxy.service";
constexpr size_t kMaxUnitSize = 64 * 1024;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class CFd {
 public:
  explicit CFd(int fd) : fd_(fd) {}
  ~CFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The text of a regular unit file, read without following a link.
bool ReadUnit(int dirFd, const char* name, std::string* text) {
  CFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[4096];
  ssize_t n;
  while (text->size() < kMaxUnitSize && (n = ::read(fd.get(), buf, sizeof buf)) > 0) text->append(buf, n);
  return true;
}

// True when a line "ExecStart=" of the unit runs `program`.
bool UnitRuns(const std::string& text, const std::string& program) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 10, "ExecStart=") != 0) continue;
    std::string cmd = line.substr(start + 10);
    size_t p = cmd.find_first_not_of("-@:+! \t");  // the unit's command prefixes
    if (p == std::string::npos) continue;
    size_t q = cmd.find_first_of(" \t\r", p);
    if (cmd.substr(p, q == std::string::npos ? std::string::npos : q - p) == program) return true;
  }
  return false;
}

}  // namespace

bool ServiceManagerRunning() {
  struct stat st;
  return ::lstat(zlv::paths::kSystemdRunDir, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ServiceList(const std::string& program, std::vector<std::string>* names, int* err) {
  names->clear();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(kUnitDir));
  if (!dir) {
    if (errno == ENOENT) return true;
    *err = errno;
    return false;
  }
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name[0] == '.' || !EndsWith(name, ".service")) continue;
    std::string text;
    if (ReadUnit(::dirfd(dir.get()), e->d_name, &text) && UnitRuns(text, program)) names->push_back(name);
  }
  return true;
}

bool ServiceRemove(const std::string& name, int* err) {
  std::string path = std::string(kUnitDir) + "/" + name;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  *err = errno;
  return false;
}

// The configuration is stored by the installation: the shipped unit must be a
// regular file that runs the program. Nothing is written.
bool ServiceSave(const ServiceDefinition& def, int* err) {
  std::string dir = kServiceUnit, text;
  std::string name = dir.substr(dir.rfind('/') + 1);
  dir.resize(dir.rfind('/'));
  errno = 0;
  CFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0 || !ReadUnit(dirFd.get(), name.c_str(), &text)) {
    *err = errno != 0 ? errno : ENOENT;
    return false;
  }
  if (!UnitRuns(text, def.program)) {
    *err = ENOEXEC;
    return false;
  }
  return true;
}

// "restart" starts the service when it is stopped and puts a newly installed
// netproxy in place of a running older one.
bool ServiceActivate(int* code, bool* needReboot) {
  *needReboot = false;
  const std::vector<std::vector<std::string>> steps = {
      {"systemctl", "daemon-reload"},
      {"systemctl", "enable", kUnitName},
      {"systemctl", "restart", kUnitName},
  };
  for (const auto& step : steps) {
    int err = 0;
    int status = RunProgram(step, &err);
    if (status == 0) continue;
    *code = status < 0 ? err : status;
    return false;
  }
  return true;
}

// A systemd service runs as soon as it is started: a restart is never needed.
void RequestRestart() {}

}  // namespace zlv::platform
