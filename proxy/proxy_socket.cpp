/*
 * Lets a client that speaks plain HTTP to a target work through an HTTP proxy at the end of a
 * chain. Sent bytes are collected until a request head is complete, then rewritten for the proxy
 * and followed by the counted body. The next receive reads the response head and may answer a 407
 * on the first request by reconnecting and sending the request again. The state field orders these
 * steps, from reading the request to relaying the response. Without an HTTP proxy last in the
 * chain, the calls go to the base classes.
 */
#include "proxy/proxy_socket.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "foundation/str_ext.h"
#include "proxy/http_auth.h"
#include "proxy/http_exchange.h"
#include "proxy/proxy_error.h"

namespace codes = zlv_proxy_codes;
using namespace zlv_http;

namespace {

[[noreturn]] void Fail(int code) { throw code; }

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Bytes held by the body copies of every socket of the process.
std::atomic<int64_t> body_copies_size{0};

}  // namespace

CZlvProxySocket::CZlvProxySocket() = default;

CZlvProxySocket::CZlvProxySocket(const CProxyServers* c) { Construct(c); }

CZlvProxySocket::~CZlvProxySocket() { DropBodyCopy(); }

void CZlvProxySocket::Construct(const CProxyServers* c) {
  if (c == nullptr || c->empty() || c->back()->type != PROXY_SERVER::kHttp) {
    http_proxy.reset();
    CZlvProxyConnSocket::Construct(c);
    return;
  }
  // The HTTP proxy is held apart from the chain: the base class tunnels through the other hops and
  // connects to it as if it were the target.
  http_proxy = std::make_unique<PROXY_SERVER>(*c->back());
  CProxyServers rest;
  for (size_t i = 0; i + 1 < c->size(); ++i) rest.Add(*(*c)[i]);
  CZlvProxyConnSocket::Construct(&rest);
  state = kReadingRequest;
  first_request = true;
}

void CZlvProxySocket::TcpConnect(const char* host, int port) {
  RefuseBadTarget(host);
  if (!http_proxy) {
    CZlvProxyConnSocket::TcpConnect(host, port);
    return;
  }
  target_host = host;
  target_port = port;
  CZlvProxyConnSocket::TcpConnect(http_proxy->host.c_str(), static_cast<int>(http_proxy->port));
}

void CZlvProxySocket::SendRaw(const char* data, size_t n) {
  while (n > 0) {
    // TcpSend takes an int length, so the data goes in pieces of at most 1 MiB. The base version
    // is called by name because this class's own TcpSend would parse the bytes as client input.
    int piece = static_cast<int>(std::min<size_t>(n, 1 << 20));
    CBlockingSocket::TcpSend(data, piece);
    data += piece;
    n -= static_cast<size_t>(piece);
  }
}

void CZlvProxySocket::SendBody(const char* data, size_t n) {
  if (held_send_error_ == 0) {
    try {
      SendRaw(data, n);
    } catch (int code) {
      // A proxy may answer 407 and stop reading before the body is complete. While a copy exists
      // and this is the first request, the error is held so that TcpReceive can still read that
      // answer; the rest of the body then goes to the copy alone.
      if (!body_copy || !first_request || code == 0) throw;
      held_send_error_ = code;
    }
  }
  if (body_copy) AppendBodyCopy(data, n);
}

void CZlvProxySocket::CreateBodyCopy() {
  // Unnamed: no other user can take its name in advance, and it is gone with
  // its descriptor.
  int fd = ::open("/tmp", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd < 0) Fail(codes::kHttpIo);
  body_copy = std::make_unique<CDiskFile>(fd);
  body_copy_size = 0;
}

void CZlvProxySocket::DropBodyCopy() {
  if (!body_copy) return;
  body_copy.reset();
  body_copies_size -= body_copy_size;
  body_copy_size = 0;
  body_copy_dropped = true;
}

void CZlvProxySocket::AppendBodyCopy(const char* data, size_t n) {
  // Past either bound the request goes on without its copy.
  int64_t size = static_cast<int64_t>(n);
  bool fits = body_copy_size + size <= max_body_copy;
  // fetch_add returns the old total, so size is added again to get the new one. Reserving before
  // checking keeps two threads from both taking the last free space.
  if (fits && body_copies_size.fetch_add(size) + size > max_body_copies) {
    body_copies_size -= size;
    fits = false;
  }
  if (!fits) {
    DropBodyCopy();
    return;
  }
  // Counted before the write, so that DropBodyCopy gives back the reserved bytes even if the write
  // fails.
  body_copy_size += size;
  try {
    body_copy->Write(data, n);
  } catch (CDiskFileException* e) {
    delete e;
    Fail(codes::kHttpIo);
  }
}

// Builds the Proxy-Authorization value for the current scheme. NTLM takes two calls: a null
// ntlmChallenge yields the opening message, a parsed one the answer to it. For Digest, count is
// the nonce count; credentialsError is thrown when the credentials are at fault, otherError for
// other failures.
std::string CZlvProxySocket::Credentials(const CHtReqHead& req, int count, const SNtlmChallenge* ntlmChallenge,
                                         int credentialsError, int otherError) {
  const char* user = http_proxy->username.c_str();
  const char* password = http_proxy->password.c_str();
  std::string value;
  switch (scheme) {
    case CHtProxyAuth::kDigest: {
      bool credentialsFault = false;
      if (!CDigestAuth::PrepHttpRequest(challenge.c_str(), user, password, req.method.c_str(), req.uri.c_str(), count,
                                        value, &credentialsFault))
        Fail(credentialsFault ? credentialsError : otherError);
      break;
    }
    case CHtProxyAuth::kNtlm:
      if (ntlmChallenge == nullptr) return CNtlmAuth::PrepHttpRequest1(nullptr, nullptr);
      if (!CCommon::IsASCII(user) || !CCommon::IsASCII(password)) Fail(credentialsError);
      value = CNtlmAuth::PrepHttpRequest2(ntlmChallenge, user, password, nullptr);
      if (value.empty()) Fail(codes::kHttpNtlm);
      break;
    default:
      CBasicAuth::PrepHttpRequest(user, password, value);
      break;
  }
  return value;
}

int CZlvProxySocket::TcpSend(const void* data, int length) {
  if (!http_proxy) return CBlockingSocket::TcpSend(data, length);
  const char* p = static_cast<const char*>(data);
  if (state == kRelayingResponse) {
    // The client starts its next request on the connection.
    request_head.clear();
    first_request = false;
    state = kReadingRequest;
  }
  if (state == kForwardingBody) {
    if (length == 0) return 0;
    if (length > body_remaining) Fail(codes::kHttpProtocol);
    SendBody(p, static_cast<size_t>(length));
    body_remaining -= length;
    if (body_remaining == 0) state = kAwaitingResponse;
    return length;
  }
  if (state == kAwaitingResponse) Fail(codes::kHttpProtocol);

  send_buffer.append(p, static_cast<size_t>(length));
  size_t pos = 0;
  for (;;) {
    int limit = kMaxRequestHead - static_cast<int>(request_head.size());
    int consumed = 0;
    std::string line;
    if (!TryReadLine(send_buffer.data() + pos, static_cast<int>(send_buffer.size() - pos), limit, &consumed, line)) {
      // An unfinished line stays in the buffer for the next call; complete lines have moved to
      // request_head. The client is told that its bytes were taken, although nothing of this head
      // has gone to the proxy yet.
      send_buffer.erase(0, pos);
      return length;
    }
    pos += static_cast<size_t>(consumed);
    request_head += line;
    if (line == "\r\n") break;
  }
  FinishRequestHead(pos);
  return length;
}

void CZlvProxySocket::FinishRequestHead(size_t bodyStart) {
  std::string raw = request_head;
  CMimeHead::UnfoldHeaders(raw);
  CHtReqHead req;
  if (!req.ConstructFromRaw(raw)) Fail(codes::kHttpProtocol);
  if (strcasecmp(req.version.c_str(), "HTTP/1.0") != 0 && strcasecmp(req.version.c_str(), "HTTP/1.1") != 0)
    Fail(codes::kHttpProtocol);
  if (req.uri.empty()) Fail(codes::kHttpProtocol);

  // A path alone means that the client addresses the target directly, so the URI gets a scheme and
  // host, and Connection turns into Proxy-Connection.
  if (req.uri[0] == '/') {
    std::string hostPart;
    if (!req.GetHeader("Host", hostPart)) {
      std::unique_ptr<char[]> ascii(CBsdSockets::HostnameOrAddress_U2A(target_host.c_str()));
      if (!ascii) Fail(codes::kHttpBadHost);
      hostPart = HostPort(ascii.get(), target_port);
      // The default port is left out. Cutting at the last colon keeps the colons inside an IPv6
      // address.
      if (target_port == 80) hostPart.erase(hostPart.rfind(':'));
    }
    req.uri = "http://" + hostPart + req.uri;
    std::string connection;
    if (req.GetHeader("Connection", connection)) {
      req.RemoveHeader("Connection");
      req.AddHeader("Proxy-Connection", connection.c_str());
    }
  } else {
    if (!StartsWithNoCase(req.uri, "http://") && !StartsWithNoCase(req.uri, "ftp://")) Fail(codes::kHttpProtocol);
    req.RemoveHeader("Proxy-Authorization");
  }

  if (!first_request && auth_required && scheme != CHtProxyAuth::kNtlm) {
    // The connection already authenticated with NTLM needs nothing more.
    std::string value = Credentials(req, nonce_count, nullptr, codes::kHttpProtocol, codes::kHttpProtocol);
    // Http_Authorize used count 1 and set 2, so the second request sends 2 and the third 3; a
    // Digest proxy may take a repeated count for a replay.
    if (scheme == CHtProxyAuth::kDigest) ++nonce_count;
    req.AddHeader("Proxy-Authorization", value.c_str());
  }

  body_remaining = 0;
  std::string length;
  if (req.GetHeader("Content-Length", length)) {
    long long n = CCommon::Str2Int64(length.c_str(), 10, -1);
    if (n < 0) Fail(codes::kHttpProtocol);
    body_remaining = n;
  }

  // request_head now holds the rewritten head, which Http_Authorize uses to send the request
  // again.
  req.AssembleHeaders(request_head);
  SendRaw(request_head.data(), request_head.size());

  if (body_remaining > 0 && first_request && !http_proxy->auth_methods.empty() && !body_copy) CreateBodyCopy();

  size_t extra = send_buffer.size() - bodyStart;
  // With Content-Length 10 and 4 body bytes that came along with the head, 6 remain and the state
  // becomes kForwardingBody; 11 such bytes would be refused.
  if (static_cast<int64_t>(extra) > body_remaining) Fail(codes::kHttpProtocol);
  if (extra > 0) {
    SendBody(send_buffer.data() + bodyStart, extra);
    body_remaining -= static_cast<int64_t>(extra);
  }
  send_buffer.clear();
  state = body_remaining == 0 ? kAwaitingResponse : kForwardingBody;
}

int CZlvProxySocket::TcpReceive(void* buffer, int size) {
  if (!http_proxy) return CZlvProxyConnSocket::TcpReceive(buffer, size);
  // Bytes of the previous response still unread when the next one is due
  // leave the exchange out of step.
  if (state != kAwaitingResponse) return CZlvProxyConnSocket::TcpReceive(buffer, size);
  if (HasPushback()) Fail(codes::kHttpProtocol);

  SLineReader r(this);
  CHtRespHead response;
  std::string continueHead;
  try {
    for (;;) {
      ReadResponse(r, response, codes::kHttpProtocol);
      if (response.status != 100) break;
      // One interim 100 response is kept and put in front of the final head; a second one is an
      // error.
      if (!continueHead.empty()) Fail(codes::kHttpProtocol);
      response.AssembleHeaders(continueHead);
    }
  } catch (int code) {
    // With a send failure on hold, a failed read is reported under that earlier code.
    if (held_send_error_ != 0 && code != 0) Fail(held_send_error_);
    throw;
  }
  held_send_error_ = 0;
  if (response.status == 407 && first_request && body_copy_dropped) {
    // The body cannot be sent again: the program gets the demand as it is.
    ReturnUnread(r);
  } else if (response.status == 407) {
    if (!first_request || http_proxy->auth_methods.empty()) Fail(codes::kHtUnauthorized407);
    // r is not handed back in this branch: its bytes belong to the connection that Http_Authorize
    // drops. On return, response is the head from the new connection.
    Http_Authorize(response);
  } else {
    ReturnUnread(r);
  }

  response.RemoveHeader("Connection");
  std::string proxyConnection;
  if (response.GetHeader("Proxy-Connection", proxyConnection)) {
    response.RemoveHeader("Proxy-Connection");
    response.AddHeader("Connection", proxyConnection.c_str());
  }
  std::string head;
  response.AssembleHeaders(head);
  head.insert(0, continueHead);
  // The head is delivered in a single call or not at all, so the caller's buffer must hold all of
  // it.
  if (head.size() > static_cast<size_t>(std::max(size, 0))) Fail(codes::kHttpProtocol);
  std::memcpy(buffer, head.data(), head.size());
  state = kRelayingResponse;
  return static_cast<int>(head.size());
}

void CZlvProxySocket::Http_Authorize(CHtRespHead& response) {
  int32_t chosen = 0;
  std::string value;
  if (!ChooseScheme(response, http_proxy.get(), &chosen, &value)) Fail(codes::kHtUnauthorized407);
  scheme = chosen;
  challenge = value;
  auth_required = true;

  // A new connection through the rest of the chain; the old one is dropped.
  Reset();
  CZlvProxyConnSocket::TcpConnect(http_proxy->host.c_str(), static_cast<int>(http_proxy->port));

  NtlmChallenge ntlm;
  // Basic and Digest get one round, and a 407 there is final. NTLM gets two: the first sends the
  // opening message with ntlm still null, the proxy's 407 brings the challenge, and the second
  // sends the answer; a further 407 fails.
  for (;;) {
    CHtReqHead req;
    // Parsed anew each round, so the Proxy-Authorization of the previous round is not carried
    // over.
    if (!req.ConstructFromRaw(request_head)) Fail(codes::kHttpProtocol);
    std::string credentials = Credentials(req, 1, ntlm.get(), codes::kHttpCredentials, codes::kHttpProtocol);
    if (scheme == CHtProxyAuth::kDigest) nonce_count = 2;
    req.AddHeader("Proxy-Authorization", credentials.c_str());
    if (scheme == CHtProxyAuth::kNtlm) {
      // NTLM authenticates a connection: its messages ask the proxy to keep
      // it open whatever the client's request said, as on an HTTPS hop.
      req.RemoveHeader("Proxy-Connection");
      req.AddHeader("Proxy-Connection", "Keep-Alive");
    }
    std::string text;
    req.AssembleHeaders(text);
    SendRaw(text.data(), text.size());
    if (body_copy) {
      try {
        // The head announces the body's length in both NTLM rounds, so the copy is sent each time
        // from its start.
        body_copy->Seek(0, SEEK_SET);
        std::string chunk(65536, '\0');
        for (;;) {
          size_t n = body_copy->Read(chunk.data(), chunk.size());
          if (n == 0) break;
          SendRaw(chunk.data(), n);
        }
      } catch (CDiskFileException* e) {
        delete e;
        Fail(codes::kHttpIo);
      }
    }

    SLineReader r(this);
    ReadResponse(r, response, codes::kHttpProtocol);
    if (response.status == 407) {
      std::string offer;
      if (scheme != CHtProxyAuth::kNtlm || ntlm || !response.GetHeader("Proxy-Authenticate", offer))
        Fail(codes::kHtUnauthorized407);
      ntlm = CNtlmAuth::ParseChallenge(offer);
      if (!ntlm) Fail(codes::kHttpNtlm);
      // The 407 body must be consumed, or the next round would read it as a response head. The
      // answer to a HEAD request has none, whatever its headers say.
      if (strcasecmp(req.method.c_str(), "HEAD") != 0) SkipBody(r, response, codes::kHttpProtocol);
      ReturnUnread(r);
      continue;
    }
    ReturnUnread(r);
    return;
  }
}

void CZlvProxySocket::Read(void* buffer, int size) { ReadFully(*this, buffer, size); }

void CZlvProxySocket::WaitForPeerClose(unsigned timeout) {
  // Part of a request head is held here and the proxy has not seen it, so the wait is skipped.
  if (http_proxy && state == kReadingRequest && (!send_buffer.empty() || !request_head.empty())) return;
  CZlvProxyConnSocket::WaitForPeerClose(timeout);
}
