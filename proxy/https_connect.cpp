// The HTTPS (CONNECT) hop of the chain walk, with proxy authentication.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "foundation/str_ext.h"
#include "proxy/http_exchange.h"
#include "proxy/proxy_error.h"

namespace codes = zlv_proxy_codes;

namespace zlv_http {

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
  int take = std::min(static_cast<long>(r.fill - r.pos), n);
  r.pos += take;
  n -= take;
  char buf[1024];
  while (n > 0) n -= r.socket->TcpReceive(buf, static_cast<int>(std::min<long>(n, sizeof buf)));
}

void ReturnUnread(SLineReader& r) {
  if (r.pos < r.fill) r.socket->Unread(r.buffer + r.pos, static_cast<size_t>(r.fill - r.pos));
  r.pos = r.fill = 0;
}

std::string HostPort(const char* host, int port) {
  std::string out;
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

using namespace zlv_http;

void CZlvProxyConnSocket::Https_Connect(const PROXY_SERVER* hop, const char* host, int port, bool* connected,
                                        std::unique_ptr<CHtProxyAuth>& slot, bool* reconnect) {
  *reconnect = false;
  std::unique_ptr<char[]> ascii(CBsdSockets::HostnameOrAddress_U2A(host));
  if (!ascii) throw static_cast<int>(codes::kHttpsBadHost);
  ConnectHop(hop, connected);
  const std::string target = HostPort(ascii.get(), port);

  // One CONNECT request (credentials optional) and its parsed answer.
  auto exchange = [&](const std::string* credentials, bool ntlm, SLineReader& r, CHtRespHead& response) {
    CHtReqHead req;
    req.Construct("CONNECT", target.c_str(), "HTTP/1.0");
    if (credentials != nullptr) {
      req.AddHeader("Proxy-Authorization", credentials->c_str());
      if (ntlm) req.AddHeader("Proxy-Connection", "Keep-Alive");
    }
    req.AddHeader("Content-Length", "0");
    std::string text;
    req.AssembleHeaders(text);
    CBlockingSocket::TcpSend(text.data(), static_cast<int>(text.size()));
    ReadResponse(r, response, codes::kHttpsProtocol);
  };

  if (slot == nullptr && hop->auth_methods.empty()) {
    slot = std::make_unique<CHtProxyAuth>();
  } else if (slot == nullptr) {
    // Probe without credentials: either the tunnel opens, or the hop names
    // its schemes and the chain starts over with credentials for it.
    SLineReader r(this);
    CHtRespHead response;
    exchange(nullptr, false, r, response);
    if (response.status == 200) {
      slot = std::make_unique<CHtProxyAuth>();
      ReturnUnread(r);
      return;
    }
    if (response.status != 407) throw CZlvProxyError::MapHtError(response.status);
    auto auth = std::make_unique<CHtProxyAuth>();
    if (!ChooseScheme(response, hop, &auth->scheme, &auth->challenge))
      throw static_cast<int>(codes::kHtUnauthorized407);
    auth->required = true;
    slot = std::move(auth);
    *reconnect = true;
    return;
  }

  const CHtProxyAuth* auth = slot.get();
  const char* user = hop->username.c_str();
  const char* password = hop->password.c_str();
  NtlmChallenge ntlm;
  for (;;) {
    std::string credentials;
    if (auth->required) {
      switch (auth->scheme) {
        case CHtProxyAuth::kDigest: {
          bool credentialsFault = false;
          if (!CDigestAuth::PrepHttpRequest(auth->challenge.c_str(), user, password, "CONNECT", target.c_str(), 1,
                                            credentials, &credentialsFault))
            throw static_cast<int>(credentialsFault ? codes::kHttpsCredentials : codes::kHttpsProtocol);
          break;
        }
        case CHtProxyAuth::kNtlm:
          if (!ntlm) {
            credentials = CNtlmAuth::PrepHttpRequest1(nullptr, nullptr);
          } else {
            if (!CCommon::IsASCII(user) || !CCommon::IsASCII(password))
              throw static_cast<int>(codes::kHttpsCredentials);
            credentials = CNtlmAuth::PrepHttpRequest2(ntlm.get(), user, password, nullptr);
            if (credentials.empty()) throw static_cast<int>(codes::kHttpsNtlm);
          }
          break;
        default:
          CBasicAuth::PrepHttpRequest(user, password, credentials);
          break;
      }
    }
    SLineReader r(this);
    CHtRespHead response;
    exchange(auth->required ? &credentials : nullptr, auth->scheme == CHtProxyAuth::kNtlm, r, response);
    if (auth->required && auth->scheme == CHtProxyAuth::kNtlm && !ntlm && response.status == 407) {
      std::string value;
      if (response.GetHeader("Proxy-Authenticate", value)) {
        ntlm = CNtlmAuth::ParseChallenge(value);
        if (!ntlm) throw static_cast<int>(codes::kHttpsNtlm);
        SkipBody(r, response, codes::kHttpsProtocol);
        ReturnUnread(r);
        continue;
      }
    }
    if (response.status != 200) throw CZlvProxyError::MapHtError(response.status);
    // Bytes after the head are the first bytes of the tunnel.
    ReturnUnread(r);
    return;
  }
}
