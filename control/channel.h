// CControlChannel: one control connection seen as a stream of control
// protocol messages. Reads whole messages (head and body) and sends built
// ones; every failure travels as the socket error code.
#pragma once

#include <string>

#include "control/proto.h"
#include "dns/provid_sockets.h"

class CControlChannel {
 public:
  // `sock` stays owned by the caller and outlives the channel.
  explicit CControlChannel(CBaseProvidSessionSocket* sock) : sock_(sock) {}

  // Reads one message (head and body); the body goes to `body`.
  void ReadMessage(CReallocBuffer* body);
  void Send(const CReallocBuffer& msg);
  // Sends an SVC_RES with `ok` and `text`.
  void SendRes(bool ok, const std::string& text);

  CBaseProvidSessionSocket* Socket() const { return sock_; }

 private:
  CBaseProvidSessionSocket* sock_;
};
