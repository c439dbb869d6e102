/*
 * Converts HTTP heads between raw text and editable fields. ConstructFromRaw lets the subclass
 * parse the first line and then splits the remaining lines into the field list; AssembleHeaders
 * does the reverse. The text must be unfolded beforehand, because the parser treats each line as a
 * field of its own.
 */
#include "proxy/http_head.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "foundation/common.h"
#include "foundation/str_ext.h"

void CMimeHead::UnfoldHeaders(std::string& text) {
  CStrExt::Replace(text, "\r\n ", " ");
  CStrExt::Replace(text, "\r\n\t", "\t");
}

bool CMimeHead::ParseHeaders(const std::string& text, size_t start, CMimeHeaderList& out) {
  out.clear();
  // One field per line; a line without a colon is dropped, never joined to
  // the next one (that would hide the next field's name from RemoveHeader).
  for (;;) {
    size_t eol = text.find("\r\n", start);
    // Stops at the empty line, and also at a last line without CR LF, which is not taken as a
    // field.
    if (eol == std::string::npos || eol == start) break;
    // The search is confined to this line so that a colon further down is not found; the result is
    // relative to start and made absolute below.
    size_t colon = std::string_view(text).substr(start, eol - start).find(':');
    if (colon != std::string_view::npos) {
      colon += start;
      SMimeHeader h;
      h.name.assign(text, start, colon - start);
      size_t v = colon + 1;
      if (v < eol && text[v] == ' ') ++v;
      h.value.assign(text, v, eol - v);
      CStrExt::Trim(h.value);
      out.push_back(std::move(h));
    }
    start = eol + 2;
  }
  return true;
}

bool CMimeHead::GetHeader(const CMimeHeaderList& list, const char* name, std::string& value) {
  for (const SMimeHeader& h : list) {
    // With repeated names the first field wins.
    if (strcasecmp(h.name.c_str(), name) == 0) {
      value = h.value;
      return true;
    }
  }
  return false;
}

void CMimeHead::AddHeader(CMimeHeaderList& list, const char* name, const char* value) {
  list.push_back(SMimeHeader{name, value});
}

void CMimeHead::RemoveHeader(CMimeHeaderList& list, const char* name) {
  // Removes every field of that name, so no duplicate survives.
  std::erase_if(list, [name](const SMimeHeader& h) { return strcasecmp(h.name.c_str(), name) == 0; });
}

bool CHtHead::ConstructFromRaw(const std::string& head) {
  headers.clear();
  // Without a CR LF the whole head is the first line, and the field list stays empty.
  size_t eol = head.find("\r\n");
  std::string first = head.substr(0, eol);
  if (!ParseFirstLine(first.c_str())) return false;
  return CMimeHead::ParseHeaders(head, eol == std::string::npos ? head.size() : eol + 2, headers);
}

void CHtHead::AssembleHeaders(std::string& out) {
  out.clear();
  AssembleFirstLine(out);
  out += "\r\n";
  for (const SMimeHeader& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
}

// Splits at the first two spaces, so whatever follows the second belongs to the version. The
// members are set only once both are found.
bool CHtReqHead::ParseFirstLine(const char* line) {
  const char* sp1 = std::strchr(line, ' ');
  if (sp1 == nullptr) return false;
  const char* sp2 = std::strchr(sp1 + 1, ' ');
  if (sp2 == nullptr) return false;
  method.assign(line, sp1 - line);
  uri.assign(sp1 + 1, sp2 - sp1 - 1);
  version.assign(sp2 + 1);
  return true;
}

void CHtReqHead::AssembleFirstLine(std::string& out) {
  out += method;
  out += ' ';
  out += uri;
  out += ' ';
  out += version;
}

void CHtReqHead::Construct(const char* m, const char* u, const char* v) {
  method = m;
  uri = u;
  version = v;
  headers.clear();
}

static bool ReadNumber(const std::string& text, long max, long* out) {
  // Negative numbers and text that is no number are both refused through the -1 fallback, and out
  // is then left untouched.
  long n = CCommon::Str2Long(text.c_str(), 10, -1);
  if (n < 0 || n > max) return false;
  *out = n;
  return true;
}

// "HTTP/1.1 407 Denied" gives version 65537, status 407 and reason "Denied"; the reason may be
// missing. The members are assigned after all three numbers have parsed, so a bad line leaves them
// unchanged.
bool CHtRespHead::ParseFirstLine(const char* line) {
  if (strncasecmp(line, "HTTP/", 5) != 0) return false;
  const char* p = line + 5;
  const char* dot = std::strchr(p, '.');
  if (dot == nullptr) return false;
  const char* sp = std::strchr(dot + 1, ' ');
  if (sp == nullptr) return false;
  long major = 0, minor = 0, code = 0;
  // The bound of 65535 keeps major and minor within their 16-bit halves of version.
  if (!ReadNumber(std::string(p, dot - p), 65535, &major)) return false;
  if (!ReadNumber(std::string(dot + 1, sp - dot - 1), 65535, &minor)) return false;
  const char* codeStart = sp + 1;
  const char* codeEnd = std::strchr(codeStart, ' ');
  std::string codeText = codeEnd ? std::string(codeStart, codeEnd - codeStart) : std::string(codeStart);
  if (!ReadNumber(codeText, 2147483647L, &code)) return false;
  version = static_cast<unsigned>(major) * 65536u + static_cast<unsigned>(minor);
  status = static_cast<int>(code);
  reason = codeEnd ? std::string(codeEnd + 1) : std::string();
  return true;
}

void CHtRespHead::AssembleFirstLine(std::string& out) {
  std::string line;
  // An empty reason is written without the space before it.
  if (reason.empty())
    CStrExt::Format(line, "HTTP/%d.%d %d", Major(), Minor(), status);
  else
    CStrExt::Format(line, "HTTP/%d.%d %d %s", Major(), Minor(), status, reason.c_str());
  out += line;
}
