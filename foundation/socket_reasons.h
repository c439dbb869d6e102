// The reason codes of the socket family: the low 16 bits of a socket error
// code (system error number x 65536 + reason). Every layer that tells a
// socket failure from its own codes uses these.
#pragma once

namespace sock_reason {

inline constexpr int kNoHost = 1, kCreate = 2, kConnect = 3, kTimeout = 4, kSelect = 5, kSend = 6, kClosed = 7,
                     kReceive = 8, kBind = 9, kListen = 10, kAccept = 11, kSockName = 12, kPeerName = 13,
                     kBroadcast = 14, kLinger = 15, kShutdown = 16, kNagle = 17, kTos = 18, kSndlowat = 19;

// Whether the reason part of `code` is one of the socket family's.
inline constexpr bool IsSocketReason(int code) {
  int reason = code & 0xFFFF;
  return reason >= kNoHost && reason <= kSndlowat;
}

}  // namespace sock_reason
