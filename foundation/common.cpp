/*
 * Gathers helpers for text, paths, time, hashing and child processes, plus version texts that are
 * empty until their Init calls run. Number parsing falls back to the caller's default, and time
 * and error texts fall back to an empty string. Both launch forms end in the vector overload,
 * which holds the fork and wait rules.
 */
#include "foundation/common.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/str_ext.h"
#include "platform/os_info.h"

// The caller owns the result and frees it with delete[]. With an explicit length, embedded NUL
// bytes are copied as well.
char* CCommon::AllocCopy(const char* s, size_t len) {
  if (len == static_cast<size_t>(-1)) len = std::strlen(s);
  char* p = new char[len + 1];
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

// Accepts a number only when conv consumes the whole text: in base 10, "42" gives 42, while "42x",
// an empty text and an out-of-range value give dflt.
template <class T, class Conv>
static T ParseWhole(const char* s, int base, T dflt, Conv conv) {
  if (s == nullptr) return dflt;
  errno = 0;
  char* end = nullptr;
  T v = conv(s, &end, base);
  if (end == s || errno == ERANGE || errno == EINVAL || *end != '\0') return dflt;
  return v;
}

long CCommon::Str2Long(const char* s, int base, long dflt) { return ParseWhole<long>(s, base, dflt, std::strtol); }

long long CCommon::Str2Int64(const char* s, int base, long long dflt) {
  return ParseWhole<long long>(s, base, dflt, std::strtoll);
}

bool CCommon::IsASCII(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) & 0x80) return false;
  return true;
}

const char* CCommon::GetFn(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void CCommon::CheckAddSlash(std::string& s) {
  if (!s.empty() && s.back() != '/') s.push_back('/');
}

bool CCommon::FilenameContainsInvalidChars(const std::string& name) {
  return name.find('\0') != std::string::npos || name.find('/') != std::string::npos;
}

bool CCommon::PathContainsInvalidChars(const std::string& path) { return path.find('\0') != std::string::npos; }

std::string CCommon::FormatTime(time_t t, const char* fmt, bool utc) {
  struct tm tmv;
  if ((utc ? gmtime_r(&t, &tmv) : localtime_r(&t, &tmv)) == nullptr) return {};
  char buf[128];
  size_t n = strftime(buf, sizeof buf, fmt, &tmv);
  // strftime gives 0 when the text and its terminator do not fit, and buf is then unspecified.
  if (n == 0) return {};
  return std::string(buf, n);
}

std::string CCommon::FormatString(const char* fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  try {
    CStrExt::FormatV(out, fmt, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
  return out;
}

std::string CCommon::FormatMessage(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form
  if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) return {};
  return std::string(text) + ".";
}

uint32_t CCommon::JenkinsOneAtATimeHash(const unsigned char* data, int len) {
  if (len <= 0) return 0;
  uint32_t h = 0;
  for (int i = 0; i < len; ++i) {
    h += data[i];
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

// The cast matters where char is signed: toupper is undefined for negative values other than EOF.
static int Up(char c) { return std::toupper(static_cast<unsigned char>(c)); }

bool CCommon::patimat(const char* pattern, const char* text) {
  // Iterative form of the recursive rule: on `*`, try the rest of the pattern at
  // each later text position; backtracking to the latest star is enough.
  const char* star = nullptr;
  const char* starText = nullptr;
  for (;;) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (*pattern == '\0') return true;
      star = pattern;
      starText = text;
      continue;
    }
    if (*text == '\0') {
      if (*pattern == '\0') return true;
      // Restarting from the star would leave even less text for the same pattern, so this failure
      // is final.
      return false;
    }
    if (*pattern != '\0' && (*pattern == '?' || Up(*pattern) == Up(*text))) {
      ++pattern;
      ++text;
      continue;
    }
    if (star == nullptr) return false;
    // Gives the star one more character and retries. For "a*bc" on "abbc", "bc" is first tried at
    // the first b and fails on its c; the retry starts at the second b and matches to the end.
    pattern = star;
    text = ++starText;
  }
}

int CCommon::RunCommand(const char* path, ...) {
  std::vector<std::string> args;
  va_list ap;
  va_start(ap, path);
  while (const char* a = va_arg(ap, const char*)) args.emplace_back(a);
  va_end(ap);
  return RunCommand(path, args);
}

int CCommon::RunCommand(const char* path, const std::vector<std::string>& args) {
  // Built before fork, so the child allocates nothing and cannot block on a heap lock that another
  // thread held. The path itself becomes argv[0].
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execv(path, argv.data());
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(1);
  }
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return 1;
  }
  if (!WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

uint32_t CCommon::GetTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast wraps the milliseconds after about 49.7 days. Unsigned subtraction still gives the
  // right interval: from 4294967290 to 10 is 16.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

std::string COsVersion::sVersion;
bool COsVersion::bInit = false;

void COsVersion::Init() {
  sVersion = zlv::platform::OsProductVersion();
  if (sVersion.size() > 80) sVersion.resize(80);
  bInit = true;
}

std::string CProductInfo::sName;
std::string CProductInfo::sVersion;
bool CProductInfo::bInit = false;

void CProductInfo::Init(const char* name, const char* version) {
  sName = name;
  sVersion = version;
  bInit = true;
}

// Reads the digits at offsets 0, 2 and 4, so "3.1.2" gives 312; fewer than five characters give 0.
int CProductInfo::Ver2Int(const char* v) {
  if (std::strlen(v) < 5) return 0;
  return 100 * (v[0] - '0') + 10 * (v[2] - '0') + (v[4] - '0');
}

void ErrorToken(int code, int sub, int err, std::string& out) {
  CStrExt::Format(out, "P%X%X%X", static_cast<unsigned>(code), static_cast<unsigned>(sub), static_cast<unsigned>(err));
}
