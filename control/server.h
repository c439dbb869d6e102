// The tunnel server on the control socket. CServer accepts control
// connections; each becomes a CSession thread that serves one conversation:
// a tunnel (a loopback endpoint for one proxied connection, relayed through
// its proxy chain), or a loop of statistics requests, or a loop of
// configuration requests, and then deletes itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/channel.h"
#include "control/proto.h"
#include "control/requests.h"
#include "dns/provid_sockets.h"
#include "foundation/threads.h"
#include "platform/peer_info.h"
#include "ruleset/rset_file.h"

class CZlvProxySessionSocket;

// A tunnelled connection whose flow the service carries on its event loop
// after the session handed it over: what the connection statistics show.
struct SCarriedConn {
  SVC_STAT_CONNECTION stat;  // its counters are the two below
  std::atomic<long long> sent{0};
  std::atomic<long long> received{0};
};

// The installation key that opens the secrets of tunnel requests and rule
// set files; loaded by the extension at start.
extern unsigned char ckey[kCryptKeyLen];

class CSession : public CSessionThread, public CSocketCancelDeque {
 public:
  static constexpr int kStackSize = 0x20000;
  static constexpr int kTimeout = 200;  // seconds, every control and tunnel wait
  static constexpr int kRelayBufferSize = 65536;
  static constexpr unsigned kFinishMs = 10000;

  // Takes ownership of an accepted control connection made by `peer`; with
  // `counted`, the connection is one of control_limits' until the session ends.
  CSession(int fd, const zlv::platform::UnixPeer& peer, bool counted);
  ~CSession() override;

  static intptr_t ThreadProc(CWorkerThread* self);
  using Bytes = std::span<const unsigned char>;

  // Serves the conversation; always ends by throwing (0 for an ordinary end).
  void Run();
  // Serves a tunnel request, plain or acknowledged (the request code's payload).
  void Tunnel(Bytes request) { Tunnel(request, false); }
  void TunnelAck(Bytes request) { Tunnel(request, true); }
  // Cancels every socket the session registered, in registration order.
  void Cancel() override;

  // Sets admin_check from the stored AdminCheck option.
  static void Init();
  // One record per relaying session, in container order, then one per
  // handed-over connection, oldest first.
  static void GetStatConnections(std::vector<SVC_STAT_CONNECTION>* out);

  int control_fd;
  zlv::platform::UnixPeer peer;
  SVC_TUNN tunn;
  std::string target_text;
  bool active = false;  // relaying; changed under sockets_lock
  uint32_t conn_id = 0;
  int64_t start_time = 0;
  // This connection's bytes from and to the program; written by the session,
  // read by the statistics.
  std::atomic<long long> sent{0};
  std::atomic<long long> received{0};

  static std::atomic<int32_t> conn_count;
  static std::atomic<long long> sent_count;
  static std::atomic<long long> recvd_count;
  static std::atomic<uint32_t> next_proxy_sess_id;
  static std::atomic<bool> admin_check;
  // The handed-over connections, under sockets_lock.
  static std::list<std::shared_ptr<SCarriedConn>> carried;
  // How long a tunnel endpoint waits for the flow's connection, in seconds:
  // kTimeout (tests shorten it).
  static int accept_timeout;
  // How long a whole request may take to arrive, from the end of the
  // previous answer to its last byte, in seconds: kTimeout (tests shorten it).
  static int request_timeout;

  // Whether the peer is the service's own process (only it asks for tunnels).
  bool PeerIsService() const;

 private:

  void Tunnel(Bytes request, bool acknowledged);
  bool ResolveTarget();
  void AcceptFlow(const TCP_ADDR& endpoint);
  bool DecryptSecrets(std::string* errText);
  // Answers (acknowledged) or logs (plain) a failed proxy connection.
  void ReportFailure(bool acknowledged, int code, const std::string& text);
  void Relay();
  // Hands a plain proxy connection and the flow's tunnel over to the
  // service's event loop; true when it took them.
  bool HandOff();
  // What the connection statistics show of this session.
  SVC_STAT_CONNECTION StatRecord() const;

  // Registered in the session's cancellation deque while the session lives;
  // destroyed with the session, after it has left its container.
  std::unique_ptr<CBaseProvidSessionSocket> control_;
  CControlChannel channel_{nullptr};
  std::unique_ptr<CBaseProvidSessionSocket> tunnel_;
  std::unique_ptr<CZlvProxySessionSocket> proxy_;
  std::unique_ptr<unsigned char[]> relay_buffer_;
  bool counted_;
};

class CServer : public CServerThread<CBaseProvidSocket> {
 public:
  static constexpr int kStackSize = 0x20000;
  static constexpr int kBacklog = 128;

  CServer();
  // Creates the listening socket at `path` (an existing file there is
  // removed first), mode 0666. Throws the socket error code.
  void Create(const char* path = kControlSocketPath);
  static intptr_t ThreadProc(CWorkerThread* self);
  // Accepts for ever; each connection within control_limits becomes a
  // started CSession, any other is closed at once.
  void Run();

 private:
  void Serve(int fd);
};

extern CServer* server_unix;
extern CSessionContainer sess_cont;
