// Common static helpers: number parsing with defaults, the wildcard matcher for
// host-name patterns, running programs without a shell, formatting, the tick
// count, and process information.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class CCommon {
 public:
  static char* AllocCopy(const char* s, size_t len = static_cast<size_t>(-1));
  static long Str2Long(const char* s, int base, long dflt);
  static long long Str2Int64(const char* s, int base, long long dflt);
  static bool IsASCII(const char* s);
  static const char* GetFn(const char* path);
  static void CheckAddSlash(std::string& s);
  static bool FilenameContainsInvalidChars(const std::string& name);
  static bool PathContainsInvalidChars(const std::string& path);
  static std::string FormatTime(time_t t, const char* fmt, bool utc);
  static std::string FormatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static std::string FormatMessage(int err);
  static uint32_t JenkinsOneAtATimeHash(const unsigned char* data, int len);
  // Whole-text wildcard match, case-insensitive: `*` any run, `?` one character.
  static bool patimat(const char* pattern, const char* text);
  // Runs the program at the absolute `path` (no shell, no PATH search), waits
  // and returns its exit status; 1 when it cannot be started or dies by a signal.
  static int RunCommand(const char* path, ...) __attribute__((sentinel));
  static int RunCommand(const char* path, const std::vector<std::string>& args);
  static uint32_t GetTickCount();
};

class CTimeMeter {
 public:
  CTimeMeter() : start_(CCommon::GetTickCount()) {}
  void Reset() { start_ = CCommon::GetTickCount(); }
  uint32_t TimeElapsed() const { return CCommon::GetTickCount() - start_; }
  // For tests of the wrap-around: the stored tick count.
  void SetStart(uint32_t t) { start_ = t; }

 private:
  uint32_t start_;
};

class COsVersion {
 public:
  static void Init();
  static std::string sVersion;
  static bool bInit;
};

class CProductInfo {
 public:
  static void Init(const char* name, const char* version);
  static int Ver2Int(const char* v);
  static std::string sName;
  static std::string sVersion;
  static bool bInit;
};

class CAtomic {
 public:
  static void Add64(long long n, std::atomic<long long>* counter) { counter->fetch_add(n, std::memory_order_seq_cst); }
};

// Formats the error reference "P%X%X%X" (1200, 0, 0 gives P4B000).
void ErrorToken(int code, int sub, int err, std::string& out);
