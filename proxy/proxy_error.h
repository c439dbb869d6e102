// Texts of the proxy-protocol error codes (SOCKS4, SOCKS5, HTTPS CONNECT, the
// HTTP proxy socket and HTTP status codes) and the mapping of protocol reply
// codes to error codes. Linked by the extension and the administration tool.
#pragma once

#include "foundation/blocking_socket.h"

class CZlvProxyError : public CSessionError {
 public:
  explicit CZlvProxyError(int code) : CSessionError(code) {}
  bool FindError(SErrorDesc* desc) override;

  // SOCKS4 status 91..93 -> 1103..1105, else 1100.
  static int MapSocks4Error(int status);
  // SOCKS5 reply 1..8 -> 1110..1117, else 1118.
  static int MapSocks5Error(int reply);
  // HTTP status 400..415 -> 1128..1143, 500..505 -> 1144..1149, else 1150.
  static int MapHtError(int status);

  static const short socks4ClCodes[];
  static const char* const socks4ClMessages[];
  static const short socks4Codes[];
  static const char* const socks4Messages[];
  static const short socks5ClCodes[];
  static const char* const socks5ClMessages[];
  static const short socks5Codes[];
  static const char* const socks5Messages[];
  static const short httpsClCodes[];
  static const char* const httpsClMessages[];
  static const short httpClCodes[];
  static const char* const httpClMessages[];
  static const short htCodes[];
  static const char* const htMessages[];
};

// The error codes that the proxy clients throw.
namespace zlv_proxy_codes {
enum : int {
  kSocks4Protocol = 1100,
  kSocks4BadHost = 1101,
  kSocks4AddrType = 1102,
  kSocks5Protocol = 1106,
  kSocks5BadHost = 1107,
  kSocks5NoMethod = 1108,
  kSocks5AuthFailed = 1109,
  kHttpsProtocol = 1119,
  kHttpsBadHost = 1120,
  kHttpsCredentials = 1121,
  kHttpsNtlm = 1122,
  kHttpProtocol = 1123,
  kHttpBadHost = 1124,
  kHttpCredentials = 1125,
  kHttpNtlm = 1126,
  kHttpIo = 1127,
  kHtUnauthorized407 = 1135,
  kHtProtocol = 1150,
};
}  // namespace zlv_proxy_codes
