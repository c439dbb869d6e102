// Helpers of the tunnel server tests: the server running in this process on
// the real control socket path (inside the test's private mount namespace), a
// client of the control protocol, and small loopback peers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/proto.h"
#include "foundation/blocking_socket.h"
#include "netproxy/provider_core.h"

namespace zlvtest {

// Starts the tunnel server through the provider's own start sequence (the
// stored options, the bound server, its thread) without the status monitor,
// the rule set file or the name tables, which the tests set up themselves;
// Stop runs the provider's stop sequence.
class CServerRun {
 public:
  CServerRun();
  ~CServerRun() { Stop(); }
  void Stop();

 private:
  CProviderCore core_;
};

// A private System V IPC namespace, so that the status segment of a test is
// its own. Call inside ZLV_IN_NAMESPACE.
bool EnterPrivateIpc();

// One connection to the control socket.
class CControlClient {
 public:
  CControlClient();
  void Send(const CReallocBuffer& msg);
  // One message body; false when the server closed the connection instead.
  bool Receive(CReallocBuffer* body);
  // Sends a request built by `build` and reads its SVC_RES.
  SVC_RES Call(const std::function<void(CReallocBuffer*)>& build);
  SVC_STAT_COUNTS Counts();
  std::vector<SVC_STAT_CONNECTION> Connections();
  std::vector<SVC_STAT_SSH_TUNNEL> SshTunnels();
  std::vector<SVC_STAT_LOG_ENTRY> Log();
  std::vector<SVC_STAT_LOG_ENTRY> LogNewerThan(uint32_t id, long long time);
  // Whether the server closed the connection (reads until end of stream).
  bool ClosedByServer();

  CBlockingSocket sock{-1, nullptr, nullptr, 30, 30};
};

// A tunnel request (plain, or acknowledged with `ack` kept open); the
// announced endpoint. With `ack`, the "listener ready" answer is checked.
TCP_ADDR RequestTunnel(const SVC_TUNN& tunn, CControlClient* ack = nullptr);
SVC_TUNN TunnelTo(const std::string& target, int port, const CProxyServers& chain = {});

// Connects a plain TCP socket to `a`, vouched for as this process's own;
// the descriptor, or -1.
int ConnectTcp(const TCP_ADDR& a);
TCP_ADDR Loopback(int port);

// A TCP server on every address of the test's network namespace and a
// system-chosen port, one thread per connection.
class CLoopbackServer {
 public:
  using Serve = std::function<void(int fd)>;
  explicit CLoopbackServer(Serve serve, int fixedPort = 0);
  ~CLoopbackServer();
  int port = 0;

 private:
  int lfd_ = -1;
  Serve serve_;
  std::thread accept_;
  std::vector<std::thread> conns_;
  std::atomic<bool> stop_{false};
};

void ServeEcho(int fd);
// Connects to the tunnel endpoint `ep` of an echo target, sends `data` and
// reads it back; whether it came back whole.
bool EchoesThrough(const TCP_ADDR& ep, const std::string& data);
bool SendAll(int fd, const void* p, size_t n);
// Reads exactly n bytes; false on end of stream or error.
bool RecvAll(int fd, void* p, size_t n);

// Switches proxying off or on through the running service's control socket.
void SetDisabled(bool disabled);

// Polls `cond` every 10 ms for at most `seconds`.
bool WaitFor(const std::function<bool()>& cond, int seconds = 30);

}  // namespace zlvtest
