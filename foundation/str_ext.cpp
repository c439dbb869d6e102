/*
 * Edits strings in place or fills an output parameter; Split cuts its pieces with Trim's rules on
 * request, and Format passes its argument list on to FormatV.
 */
#include "foundation/str_ext.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

static bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void CStrExt::Trim(std::string& s) {
  size_t b = 0;
  while (b < s.size() && IsTrimSpace(s[b])) ++b;
  size_t e = s.size();
  while (e > b && IsTrimSpace(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

void CStrExt::Replace(std::string& s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
}

void CStrExt::Replace(std::string& s, const char* from, const char* to) {
  size_t flen = std::strlen(from);
  // An empty `from` would match at pos without moving it on, and the loop would not end.
  if (flen == 0) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos, flen);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    // The search resumes behind the match, so text from `to` is not replaced again: "aaa" with
    // "aa" to "b" gives "ba".
    pos = hit + flen;
  }
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

void CStrExt::FormatV(std::string& out, const char* fmt, va_list ap) {
  char* p = nullptr;
  // The text is complete in its own buffer before out changes, so an argument may point into out.
  int n = vasprintf(&p, fmt, ap);
  if (n < 0) throw std::bad_alloc();
  out.assign(p, n);
  std::free(p);
}

void CStrExt::Format(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  try {
    FormatV(out, fmt, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
}

void CStrExt::MakeLower(std::string& s) {
  // tolower is undefined for negative values other than EOF, which a signed char above 127 would
  // give.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Separators at the ends count: ",a" gives "" and "a", and an empty src gives one empty piece,
// unless skipEmpty drops them. Trimming comes first, so a piece of blanks counts as empty.
void CStrExt::Split(const std::string& src, std::vector<std::string>& out, char sep, bool trim, bool skipEmpty) {
  out.clear();
  size_t pos = 0;
  for (;;) {
    size_t hit = src.find(sep, pos);
    std::string piece = src.substr(pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (trim) Trim(piece);
    if (!(skipEmpty && piece.empty())) out.push_back(std::move(piece));
    if (hit == std::string::npos) break;
    pos = hit + 1;
  }
}
