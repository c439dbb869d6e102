// The transparent-proxy provider: takes every new flow from the flow source,
// decides it by the published rule set and carries it directly, refuses it,
// or carries it through a tunnel of the tunnel server; UDP program sockets
// are taken over by UDP connectors. Owns the start and the orderly stop of
// the proxy. Platform-free: the flow source and the relay loop are the
// platform's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dns/pseudo_dns.h"
#include "foundation/blocking_socket.h"
#include "foundation/types.h"
#include "netproxy/decision_pool.h"
#include "netproxy/kernel_classes.h"
#include "netproxy/provider_core.h"
#include "platform/flow_source.h"
#include "platform/relay_loop.h"

class Connector;
class UDPConnector;
class CRsetRef;

class Provider : public zlv::platform::FlowHandler {
 public:
  static constexpr int kUdpIdleSeconds = 30;  // a UDP program socket silent this long is let go
  // UDP program sockets taken over at once, and their peer sockets, each a
  // tenth of the open-file limit (1,024 of 10,240): the rest stays for the
  // TCP flows (two descriptors carried directly, four through a tunnel), the
  // 512 reply sockets and the service's own. Past the first cap a new UDP
  // flow is dropped as a refused one is; past the second a datagram to a
  // new endpoint is. Flows already carried go on.
  static constexpr size_t kUdpShareOfOpenFiles = 10;
  // One local user other than root takes at most a quarter of either UDP
  // cap and of the queued bytes, so that a user who opens program sockets
  // (or peers) without end cannot take every other user's DNS with them.
  static constexpr size_t kUdpUserShare = 4;
  // Bytes of datagrams waiting for their flow's decision: 32 MiB in all, a
  // user's share 8 MiB (128 datagrams of the largest size, or some hundred
  // thousand DNS queries). Past either a datagram is dropped, as one past a
  // program socket's queue is.
  static constexpr size_t kQueuedBytesTotal = 32u << 20;

  explicit Provider(std::unique_ptr<zlv::platform::FlowSource> source);
  // Deletes the tunnel server and the status monitor and cleans up the
  // name tables, the published rule set and the hosts file.
  ~Provider();

  // Once per process, before any flow (the provider core's start-up);
  // false with the failure, which the service treats as fatal (the status
  // monitor ends the process itself, 1207).
  bool Init(CProviderCore::SFailure* failure);
  // Starts the tunnel server and the status monitor and installs the flow
  // source; false with the reason when the flow source cannot start.
  bool StartProxy(std::string* errText);
  // Cancels running decisions, waits for the flow handlers, closes every
  // connector with error 54, then stops the tunnel server, every control and
  // SSH session and the status monitor.
  void StopProxy();

  void HandleNewFlow(zlv::platform::TcpFlow flow) override;
  void HandleDatagram(const zlv::platform::UdpDatagram& d) override;

  // For the connectors.
  void TunnelDidClose(Connector* c);
  zlv::platform::RelayLoop* Relay() { return relay_.get(); }
  zlv::platform::FlowSource* Source() { return source_.get(); }
  CDecisionPool* Pool() { return pool_.get(); }
  // Whether a decision needs the program's path: the rule set looks at
  // programs, or the rule that applies without one sends the flow through a
  // tunnel (whose request names the program).
  static bool NeedsProgramPath(const CRsetRef* ref, const TCP_ADDR& target, bool tcp);
  int ConnectorCount();
  // Under sockets_lock. A peer socket for a UDP connector of `user` within
  // the caps; false past them.
  bool TakeUdpPeerSocket(uint32_t user);
  void ReleaseUdpPeerSocket(uint32_t user);
  // Under sockets_lock. Room for `bytes` of `user`'s queued datagrams;
  // false past the caps.
  bool TakeQueuedBytes(uint32_t user, size_t bytes);
  void ReleaseQueuedBytes(uint32_t user, size_t bytes);

 private:
  void DecideFlow(zlv::platform::TcpFlow flow);
  void AddTcpConnector(int flowFd, const zlv::platform::SockAddr& endpoint, bool tunnel, CPseudoPin pin);
  void SweepIdle();

  CKernelClasses kernel_classes_;  // outlives the flow source, which asks it
  std::unique_ptr<zlv::platform::FlowSource> source_;
  std::unique_ptr<zlv::platform::RelayLoop> relay_;
  std::unique_ptr<CDecisionPool> pool_;

  std::map<Connector*, std::unique_ptr<Connector>> connectors;  // under sockets_lock
  std::map<std::string, UDPConnector*> udp_connectors_;         // by program endpoint, under sockets_lock
  std::atomic<int32_t> handle_flow_count{0};
  size_t udp_cap_ = 0;                    // set at start from the open-file limit
  // What each local user holds of the shared caps, under sockets_lock.
  struct UserShare {
    size_t udp_connectors = 0;
    size_t udp_peers = 0;
    size_t queued_bytes = 0;
  };
  std::map<uint32_t, UserShare> shares_;
  size_t udp_peer_sockets_ = 0;  // under sockets_lock
  size_t queued_bytes_ = 0;      // under sockets_lock
  // Under sockets_lock: forgets a user who holds nothing.
  void DropEmptyShare(uint32_t user);
  CProviderCore core_;  // its zlv_out_reqs holds the running flow decisions
  bool started_ = false;

  std::mutex sweep_mutex_;
  std::condition_variable sweep_cond_;
  bool sweep_stop_ = false;
  std::thread sweeper_;
};
