// The flow connectors: a TCP connector carries one program connection over
// one outbound connection (direct, or to a tunnel endpoint) through the relay
// loop; a UDP connector takes over one program socket, decides each of its
// datagrams, answers or rewrites DNS queries and learns from DNS answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/flow_handoff.h"
#include "netproxy/dns_req.h"
#include "platform/flow_source.h"
#include "netproxy/flow_decision.h"

class CRsetRef;
class Provider;

class Connector {
 public:
  explicit Connector(Provider* provider) : provider_(provider) {}
  virtual ~Connector() = default;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Closes once: keeps `err` as the last error, then onClose. Later calls do nothing.
  void CloseTunnelWithError(int err);
  int GetLastError() const { return lastError; }

 protected:
  virtual void OnClose(int err) = 0;

  Provider* provider_;
  bool closed = false;  // under sockets_lock
  int lastError = 0;
};

class TCPConnector : public Connector {
 public:
  using Connector::Connector;
  // Connects to `endpoint` and carries `flowFd` over it (owns it from now on).
  // With `tunnel`, the endpoint is one of this process's tunnel endpoints:
  // the program's bytes wait until the tunnel's session takes the flow over
  // or lets them through (Handoff). False with errno when no connection
  // could even be started.
  bool StartTunnel(int flowFd, const zlv::platform::SockAddr& endpoint, bool tunnel = false);
  // The sessions' way to the held tunnel flows; registered at start.
  static CFlowHandoff* Handoff();
  // Keeps the pseudo address the program connected to while the connector
  // lives, so that it is never recycled under a live flow.
  void Hold(CPseudoPin pin) { pin_ = std::move(pin); }

 protected:
  void OnClose(int err) override;

 private:
  friend class CHeldTunnels;
  uint64_t relay_id_ = 0;   // under sockets_lock
  uint32_t held_key_ = 0;   // under sockets_lock; 0: not a held tunnel flow
  CPseudoPin pin_;
};

class UDPConnector : public Connector {
 public:
  static constexpr int kTimeout = 200;
  static constexpr size_t kMaxQueued = 256;  // datagrams waiting for their decision

  // With `needPath`, the program's path is looked up on the decision pool
  // before its first datagram is decided (never on the flow source's thread).
  UDPConnector(Provider* provider, const zlv::platform::SockAddr& program, uint32_t user, bool needPath,
               CRsetRef* ref);
  ~UDPConnector() override;

  // Queues a datagram of the program; the datagrams are decided in order
  // on the decision pool, in the lane of the program's user. Dropped past
  // the queue's length or the user's or the service's queued bytes.
  void Enqueue(const zlv::platform::SockAddr& remote, std::span<const unsigned char> data);
  uint32_t user() const { return user_; }
  // Seconds since the last datagram in either direction.
  int64_t IdleSeconds() const;

 protected:
  void OnClose(int err) override;

 private:
  struct Datagram {
    zlv::platform::SockAddr remote;
    std::vector<unsigned char> data;
  };
  struct UDPPeer {
    uint64_t relay_id = 0;
    int fd = -1;
    zlv::platform::SockAddr asked;  // the endpoint the program sent to: answers come from there
  };

  void Drain();
  // Under sockets_lock: drops every queued datagram and gives back its bytes.
  void ClearQueue();
  // False when the rest of the batch is to be dropped or the connector closed.
  bool Process(Datagram& d);
  // False when the datagram could not be handed to a peer socket.
  bool Forward(const zlv::platform::SockAddr& to, const zlv::platform::SockAddr& asked,
               std::span<const unsigned char> data);
  void OnPeerDatagram(const zlv::platform::SockAddr& asked, std::span<const unsigned char> data);
  void OnPeerClosed(const std::string& key);
  void Touch();
  // Reports tunnelDidClose once the connector is closed, its last peer has
  // gone and no datagram is being decided.
  void ReportIfDone();
  // Under sockets_lock: whether the end is to be reported now (then only once).
  bool TakeReport();

  zlv::platform::SockAddr program_;
  const uint32_t user_;
  bool need_path_;  // on the draining thread only
  std::string app_path;
  CRsetRef* rset_ref;
  bool fix_ips_only;
  std::unique_ptr<unsigned char[]> out_dns_buf;
  CProcessOutDnsReq podr;
  CZlvProcessOutReq npor{-1, nullptr, nullptr, kTimeout, kTimeout};
  CParseInDnsReq pidr;

  // Under sockets_lock.
  std::map<std::string, UDPPeer> UDPPeers;
  // The pseudo addresses this program socket sends to, held while it lives.
  std::map<std::string, CPseudoPin> pins_;
  std::deque<Datagram> queue_;
  bool draining_ = false;
  bool reported_ = false;  // tunnelDidClose has been reported
  std::atomic<int64_t> last_use_{0};
};
