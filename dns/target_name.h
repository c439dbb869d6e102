// The bytes a target host name may hold before it is put into a proxy
// request or resolved: letters, digits, "-", ".", "_", the ":" and "%" of
// numeric IPv6 forms, and the bytes of UTF-8 text for names still to be
// converted by IDNA. Control characters, spaces and other punctuation never
// occur in a host name, and in a request line they would change its meaning.
#pragma once

#include <string_view>

inline bool IsTargetHostName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c >= 0x80) continue;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}
