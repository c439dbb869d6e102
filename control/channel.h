// CControlChannel: one control connection seen as a stream of control
// protocol messages. Reads whole messages (head and body), each within a
// body bound and a deadline for the whole message, and sends built ones;
// every failure travels as the socket error code.
#pragma once

#include <string>

#include "control/proto.h"
#include "dns/provid_sockets.h"

// Milliseconds of the steady clock, for deadlines.
long long SteadyNowMs();

class CControlChannel {
 public:
  // `sock` stays owned by the caller and outlives the channel.
  explicit CControlChannel(CBaseProvidSessionSocket* sock) : sock_(sock) {}

  // Reads one message (head and body); the body goes to `body`. The whole
  // message must arrive within `deadline_s` seconds, however it trickles in
  // (a time-out throws sock_reason::kTimeout); a head that announces more
  // than `max_body` bytes is a protocol violation.
  void ReadMessage(CReallocBuffer* body);
  void SetLimits(int max_body, int deadline_s) {
    max_body_ = max_body;
    deadline_s_ = deadline_s;
  }
  void Send(const CReallocBuffer& msg);
  // Sends an SVC_RES with `ok` and `text`.
  void SendRes(bool ok, const std::string& text);

  CBaseProvidSessionSocket* Socket() const { return sock_; }

 private:
  // Reads exactly `n` bytes before `deadlineMs` (steady clock).
  void ReadBefore(void* buf, int n, long long deadlineMs);

  CBaseProvidSessionSocket* sock_;
  int max_body_ = kMaxProtoBodySize;
  int deadline_s_ = 200;
};
