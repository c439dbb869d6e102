// Pieces shared by the HTTPS CONNECT hop and the HTTP proxy socket: reading
// the lines of an HTTP head, choosing the authentication scheme of a 407,
// skipping a response body, handing unread bytes back to the socket, and the
// parsed NTLM challenge's owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/http_auth.h"
#include "proxy/http_head.h"
#include "proxy/proxy_conn_socket.h"

// Reads the lines of an HTTP head through a proxy socket, 1024 bytes at a
// time; bytes after the line stay for the next call.
struct SLineReader {
  static constexpr int kBufferSize = 1024;
  CZlvProxyConnSocket* socket;
  int pos = 0;
  int fill = 0;
  char buffer[kBufferSize];

  explicit SLineReader(CZlvProxyConnSocket* s) : socket(s) {}
};

// Returns the next line, zero bytes turned into "^", ending in CR LF. A line
// longer than `limit` bytes fails with `tooLong` as soon as that is known.
void ReadSocketLine(SLineReader& reader, std::string& line, size_t limit, int tooLong);
// Reads lines up to and including the empty line; a head longer than
// `limit` bytes fails with `tooLong`.
void ReadSocketHead(SLineReader& reader, std::string& head, size_t limit, int tooLong);
// Looks for a line feed in the first min(length, limit) bytes of `data`.
// Found: `line` gets the bytes before it ending in CR LF, `consumed` the count
// including the line feed, true. Not found: false while length < limit, else
// throws 1123.
bool TryReadLine(const char* data, int length, int limit, int* consumed, std::string& line);

namespace zlv_http {

// The longest response head accepted from a proxy; a longer one is a
// protocol error (it could only exhaust memory).
constexpr size_t kMaxResponseHead = 1 << 20;

// From the "Proxy-Authenticate" fields of a 407: NTLM if offered, else
// Digest, else Basic, provided the hop authenticates with a password. False
// when the answer cannot be used (the caller fails with 1135).
bool ChooseScheme(const CHtRespHead& response, const PROXY_SERVER* hop, int32_t* scheme, std::string* challenge);

// Reads and drops the body announced by "content-length", first from the
// reader's buffer; a value that is not a number in 0..2147483647 throws `badValue`.
void SkipBody(SLineReader& reader, const CHtRespHead& response, int badValue);

// Gives the bytes the reader holds beyond what it returned back to its socket.
void ReturnUnread(SLineReader& reader);

// "host:port", with an IPv6 literal in brackets.
std::string HostPort(const char* asciiHost, int port);

using NtlmChallenge = std::unique_ptr<SNtlmChallenge>;

// Reads one response head through `reader`, unfolds and parses it; a malformed
// or over-long head throws `protocolError`.
void ReadResponse(SLineReader& reader, CHtRespHead& response, int protocolError);

}  // namespace zlv_http
