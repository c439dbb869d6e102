// CSshError: the error codes of the SSH client (1200 to 1219, 1250 to 1254)
// and their texts. Every SSH operation throws one of these codes as a plain
// int; the tunnel server turns a code into text through this class.
#pragma once

#include "proxy/proxy_error.h"

class CSshError : public CZlvProxyError {
 public:
  explicit CSshError(int code) : CZlvProxyError(code) {}
  bool FindError(SErrorDesc* desc) override;

  static const short sshClErrorCodes[];
  static const char* const sshClErrorMessages[];
  static const short sshErrorCodes[];
  static const char* const sshErrorMessages[];
};

// The codes the SSH client throws.
namespace ssh_codes {
enum : int {
  kBadVersion = 1200,
  kVersionTooOld = 1201,
  kDisconnected = 1202,
  kBadHost = 1203,
  kProtocol = 1204,
  kNoKex = 1205,
  kNoHostKeyType = 1206,
  kNoCipher = 1207,
  kNoMac = 1208,
  kNoCompression = 1209,
  kCrypto = 1210,
  kCompression = 1211,
  kHostKeyMismatch = 1212,
  kBadSignature = 1213,
  kAuthRequired = 1214,
  kBadCredentials = 1215,
  kAuthFailed = 1216,
  kBufferFull = 1217,
  kTooManyChannels = 1218,
  kScheduledDisconnect = 1219,
  kOpenProhibited = 1250,
  kOpenConnectFailed = 1251,
  kOpenUnknownType = 1252,
  kOpenResourceShortage = 1253,
  kOpenFailed = 1254,
};
}  // namespace ssh_codes
