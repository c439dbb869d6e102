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

using namespace zlv_http;

// Opens a tunnel to host:port through this hop. An empty slot means the hop's needs are unknown: a
// probe then either opens the tunnel or fills the slot and sets reconnect, after which the caller
// must start over. With a filled slot the loop sends the request with the credentials it calls
// for. Returning with reconnect false means the tunnel is open; failures are thrown.
void CZlvProxyConnSocket::Https_Connect(const PROXY_SERVER* hop, const char* host, int port, bool* connected,
                                        std::unique_ptr<CHtProxyAuth>& slot, bool* reconnect) {
  *reconnect = false;
  std::unique_ptr<char[]> ascii(CBsdSockets::HostnameOrAddress_U2A(host));
  if (!ascii) throw static_cast<int>(codes::kHttpsBadHost);
  ConnectHop(hop, connected);
  // The same text serves as the request target and as the Digest URI, which must agree for the
  // response to be valid.
  const std::string target = HostPort(ascii.get(), port);

  // One CONNECT request (credentials optional) and its parsed answer.
  auto exchange = [&](const std::string* credentials, bool ntlm, SLineReader& r, CHtRespHead& response) {
    CHtReqHead req;
    req.Construct("CONNECT", target.c_str(), "HTTP/1.0");
    if (credentials != nullptr) {
      req.AddHeader("Proxy-Authorization", credentials->c_str());
      // NTLM authenticates a connection, and its messages must travel over the same one; HTTP/1.0
      // would otherwise close it after the first answer.
      if (ntlm) req.AddHeader("Proxy-Connection", "Keep-Alive");
    }
    req.AddHeader("Content-Length", "0");
    std::string text;
    req.AssembleHeaders(text);
    CBlockingSocket::TcpSend(text.data(), static_cast<int>(text.size()));
    ReadResponse(r, response, codes::kHttpsProtocol);
  };

  // A hop without authentication methods needs no probe and goes straight to the loop.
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
    // Built aside and moved into the slot only after a scheme was chosen, so a throw leaves the
    // slot empty.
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
  // Null until the proxy's challenge has arrived, which is how the loop tells the first NTLM round
  // from the second.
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
            // Needed before PrepHttpRequest2, whose NT hash widens the password byte by byte.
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
    // Each round has its own reader, so bytes left in the old one must be returned to the socket
    // before the loop continues.
    SLineReader r(this);
    CHtRespHead response;
    exchange(auth->required ? &credentials : nullptr, auth->scheme == CHtProxyAuth::kNtlm, r, response);
    // Only the first NTLM round may go on after a 407. In the second, ntlm is set, so another 407
    // falls through to the status error.
    if (auth->required && auth->scheme == CHtProxyAuth::kNtlm && !ntlm && response.status == 407) {
      std::string value;
      if (response.GetHeader("Proxy-Authenticate", value)) {
        ntlm = CNtlmAuth::ParseChallenge(value);
        if (!ntlm) throw static_cast<int>(codes::kHttpsNtlm);
        // The body of the 407 must be consumed, or the next response would be parsed from its
        // bytes.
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
