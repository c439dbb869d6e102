// String utilities on standard strings.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

class CStrExt {
 public:
  // Removes leading and trailing space, tab, CR and LF only.
  static void Trim(std::string& s);
  static void Replace(std::string& s, char from, char to);
  static void Replace(std::string& s, const char* from, const char* to);
  static void FormatV(std::string& out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
  static void Format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  static void MakeLower(std::string& s);
  static void Split(const std::string& src, std::vector<std::string>& out, char sep, bool trim, bool skipEmpty);
};
