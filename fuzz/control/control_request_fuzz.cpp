// Feeds arbitrary bytes to the tunnel server as the messages a client sends on
// one control connection. A conversation that opens with a statistics request
// runs through a real session over a socket pair (its whole request loop);
// tunnel and configuration requests go through the decoders the session
// uses, since serving them would open listeners and change the settings. The
// body is also decoded as every answer a client reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "control/log.h"
#include "control/proto.h"
#include "control/server.h"

namespace {

using Bytes = CInternalAppProto::Bytes;

template <class F>
void Quietly(F f) {
  try {
    f();
  } catch (int code) {
    if (code != kProtoViolation) std::abort();  // decoders fail only as violations
  }
}

void RunStatSession(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(sv[0], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(sv[0], SHUT_WR);
  zlv::platform::UnixPeer peer;
  zlv::platform::UnixPeerCredentials(sv[1], &peer);
  auto* session = new CSession(sv[1], peer, false);
  try {
    session->Run();
  } catch (int) {
  }
  delete session;
  ::close(sv[0]);
}

void DecodeRequest(Bytes body) {
  int pos = 0;
  uint32_t code = CInternalAppProto::GetDword(body, &pos);
  Bytes rest = body.subspan(4);
  if (code == kReqTunnel || code == kReqTunnelAck) {
    SVC_TUNN t;
    CZlvProtoMnpl::GetSvcTunn(rest, &t);
    std::string text;
    t.target.ToString(text);
    return;
  }
  uint32_t sub = CInternalAppProto::GetDword(body, &pos);
  Bytes args = body.subspan(8);
  if (code == kReqCfg && sub == kCfgDisabled) {
    SVC_CFG_DISABLED c;
    CZlvProtoMnpl::GetSvcCfgDisabled(args, &c);
  } else if (code == kReqCfg && sub == kCfgMiscVars) {
    SVC_CFG_MISC_VARS c;
    CZlvProtoMnpl::GetSvcCfgMiscVars(args, &c);
  } else if (code == kReqCfg && sub == kCfgPrefs) {
    SVC_CFG_PREFS c;
    CZlvProtoMnpl::GetSvcCfgPrefs(args, &c);
  } else if (code == kReqCommand && sub == kCmdScheduleDisconnect) {
    unsigned char s[16], v[16];
    CZlvProtoMnpl::GetScheduleDisconnect(args, s, v);
  }
}

void DecodeAnswers(Bytes body) {
  Quietly([&] { SVC_ADDR a; CZlvProtoMnpl::GetSvcAddr(body, &a); });
  Quietly([&] { SVC_RES r; CZlvProtoMnpl::GetSvcRes(body, &r); });
  Quietly([&] { SVC_STAT_COUNTS c; CZlvProtoMnpl::GetStatCounts(body, &c); });
  Quietly([&] { std::vector<SVC_STAT_CONNECTION> l; CZlvProtoMnpl::GetStatConnections(body, &l); });
  Quietly([&] { std::vector<SVC_STAT_SSH_TUNNEL> l; CZlvProtoMnpl::GetStatSshTunnels(body, &l); });
  Quietly([&] { std::vector<SVC_STAT_LOG_ENTRY> l; CZlvProtoMnpl::GetStatLogEntries(body, &l); });
  Quietly([&] { SVC_EXPLAIN e; CZlvProtoMnpl::GetExplain(body, &e); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CLog::enabled = true;
  for (int i = 0; i < 3; ++i) CLog::LogProxyError("/usr/bin/curl", "proxy", "example.com", 443, (111 << 16) + 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < static_cast<size_t>(kProtoHeadSize) || size > (1u << 20)) return 0;
  int bodySize = 0;
  if (!CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(data, &bodySize)) return 0;
  size_t avail = size - kProtoHeadSize;
  Bytes body(data + kProtoHeadSize, std::min(avail, static_cast<size_t>(bodySize)));
  DecodeAnswers(body);
  if (body.size() >= 4 && body[0] == kReqStat && body[1] == 0 && body[2] == 0 && body[3] == 0) {
    RunStatSession(data, size);
    return 0;
  }
  Quietly([&] { DecodeRequest(body); });
  return 0;
}
