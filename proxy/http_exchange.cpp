/*
 * Reads HTTP heads from a proxy socket and handles what follows a response. ReadResponse collects
 * a head line by line, unfolds it and parses it. The reader fetches blocks, so it may hold bytes
 * beyond the head; SkipBody consumes those that belong to the body, and ReturnUnread must then
 * give the rest back before the reader is dropped. Failures are thrown as integer codes, mostly
 * chosen by the caller.
 */
#include "proxy/http_exchange.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "foundation/str_ext.h"
#include "proxy/proxy_error.h"

namespace codes = zlv_proxy_codes;

// ---- line reading ----

void ReadSocketLine(SLineReader& r, std::string& line, size_t limit, int tooLong) {
  line.clear();
  for (;;) {
    if (r.pos >= r.fill) {
      r.pos = 0;
      // Cleared before the receive, so that the reader is empty if TcpReceive throws. The next
      // read takes a byte at once, so the receive must deliver at least one or throw.
      r.fill = 0;
      r.fill = r.socket->TcpReceive(r.buffer, SLineReader::kBufferSize);
    }
    char c = r.buffer[r.pos++];
    if (c == '\n') break;
    // Tested after the line feed check, so a line of exactly limit bytes still passes.
    if (line.size() >= limit) throw tooLong;
    line.push_back(c == '\0' ? '^' : c);
  }
  if (line.empty() || line.back() != '\r') line.push_back('\r');
  line.push_back('\n');
}

void ReadSocketHead(SLineReader& r, std::string& head, size_t limit, int tooLong) {
  head.clear();
  std::string line;
  for (;;) {
    // The subtraction cannot wrap, because the check below has already thrown for a head beyond
    // the limit. That can happen since the added CR LF is not counted by ReadSocketLine.
    ReadSocketLine(r, line, limit - head.size(), tooLong);
    head += line;
    if (line == "\r\n") return;
    if (head.size() > limit) throw tooLong;
  }
}

bool TryReadLine(const char* data, int length, int limit, int* consumed, std::string& line) {
  int span = std::min(length, limit);
  const void* lf = span > 0 ? std::memchr(data, '\n', static_cast<size_t>(span)) : nullptr;
  if (lf == nullptr) {
    // With a limit of 100, 40 bytes without a line feed mean "wait for more", while 100 bytes mean
    // failure.
    if (length < limit) return false;
    throw static_cast<int>(codes::kHttpProtocol);
  }
  int n = static_cast<int>(static_cast<const char*>(lf) - data);
  line.assign(data, static_cast<size_t>(n));
  std::replace(line.begin(), line.end(), '\0', '^');
  if (line.empty() || line.back() != '\r') line.push_back('\r');
  line.push_back('\n');
  *consumed = n + 1;
  return true;
}

namespace zlv_http {

// If a scheme is offered several times, its last field is used. Only the first entry of the hop's
// method list is considered.
bool ChooseScheme(const CHtRespHead& response, const PROXY_SERVER* hop, int32_t* scheme, std::string* challenge) {
  if (response.headers.empty()) return false;
  std::string basic, digest, ntlm;
  for (const SMimeHeader& h : response.headers) {
    if (strcasecmp(h.name.c_str(), "Proxy-Authenticate") != 0) continue;
    const char* v = h.value.c_str();
    if (strncasecmp(v, "Basic", 5) == 0)
      basic = h.value;
    else if (strncasecmp(v, "Digest", 6) == 0)
      digest = h.value;
    else if (strncasecmp(v, "NTLM", 4) == 0)
      ntlm = h.value;
  }
  if (hop->auth_methods.empty() || hop->auth_methods.front() != PROXY_SERVER::kAuthPassword) return false;
  if (!ntlm.empty()) {
    *scheme = CHtProxyAuth::kNtlm;
    *challenge = ntlm;
  } else if (!digest.empty()) {
    *scheme = CHtProxyAuth::kDigest;
    *challenge = digest;
  } else if (!basic.empty()) {
    *scheme = CHtProxyAuth::kBasic;
    *challenge = basic;
  } else {
    return false;
  }
  return true;
}

void SkipBody(SLineReader& r, const CHtRespHead& response, int badValue) {
  std::string text;
  if (!CMimeHead::GetHeader(response.headers, "content-length", text)) return;
  long n = CCommon::Str2Long(text.c_str(), 10, -1);
  if (n < 0 || n > 2147483647L) throw badValue;
  // Buffered bytes go first: for a body of 1500 with 600 in the buffer, 900 are then read from the
  // socket.
  int take = std::min(static_cast<long>(r.fill - r.pos), n);
  r.pos += take;
  n -= take;
  char buf[1024];
  while (n > 0) n -= r.socket->TcpReceive(buf, static_cast<int>(std::min<long>(n, sizeof buf)));
}

void ReturnUnread(SLineReader& r) {
  if (r.pos < r.fill) r.socket->Unread(r.buffer + r.pos, static_cast<size_t>(r.fill - r.pos));
  // Emptying the reader keeps a second call from returning the same bytes twice.
  r.pos = r.fill = 0;
}

std::string HostPort(const char* host, int port) {
  std::string out;
  // A colon in the host can only mean an IPv6 literal, whose own colons would otherwise blur the
  // port.
  if (std::strchr(host, ':') != nullptr)
    CStrExt::Format(out, "[%s]:%d", host, port);
  else
    CStrExt::Format(out, "%s:%d", host, port);
  return out;
}

void ReadResponse(SLineReader& r, CHtRespHead& response, int protocolError) {
  std::string head;
  ReadSocketHead(r, head, kMaxResponseHead, protocolError);
  CMimeHead::UnfoldHeaders(head);
  if (!response.ConstructFromRaw(head)) throw protocolError;
}

}  // namespace zlv_http
