// CSshSess: one SSH client session on its own thread, shared by every proxied
// connection that needs the same SSH server over the same hops in front of
// it. It connects through those hops, exchanges keys, authenticates, and then
// relays the channels' local connection pairs over "direct-tcpip" channels
// until it fails, is cancelled or disconnects on schedule. Also the
// process-wide operations the tunnel server and the control requests use.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/threads.h"
#include "proxy/proxy_conn_socket.h"
#include "ssh/ssh1_key.h"
#include "ssh/ssh_chan.h"
#include "ssh/ssh_server.h"
#include "ssh/ssh_transport.h"
#include "ssh/ssh_tunnel_stat.h"

extern CSessionContainer ssh_sess_cont;
extern std::atomic<uint32_t> next_stat_session_id;

class CSshSess : public CSessionThread, public CZlvProxyConnSocket, public CSshTransport {
 public:
  static constexpr int kStackSize = 0x100000;
  // Flow control of the tunnel channels.
  static constexpr int32_t kLocalWindow = 2097152;
  static constexpr int32_t kWindowTopUp = 1048576;
  static constexpr uint32_t kMaxPacket = 32768;
  static constexpr uint32_t kMaxRemotePacket = 65536;
  static constexpr size_t kMaxPending = 2097152;
  static constexpr int kRelaySize = 65536;
  // The interactive "session" channel's local number.
  static constexpr uint32_t kSessionChannel = 10001;

  // Checks of 10 ms a marked session without channels makes before it
  // disconnects (20 seconds); tests shorten it.
  static std::atomic<int> disconnect_checks;

  CSshSess(const SSshServer& server, const SSshVia& via);
  ~CSshSess() override;

  // Registers the channel opener of the proxy chain connector.
  static void Init();
  // Hands `chan` to the session of (server, via), starting one when none
  // runs; the session owns the channel.
  static void AddChan(const SSshServer* server, const SSshVia* via, CSshChan* chan);
  // Marks every session whose server left the rule set for disconnection.
  static void OnRsetModified();
  // Marks every session with both hashes (16 bytes each) for disconnection.
  static void ScheduleDisconnect(const unsigned char* serverHash, const unsigned char* viaHash);
  // Appends one record per established session, in container order.
  static void GetStatSshTunnels(std::vector<SVC_STAT_SSH_TUNNEL>* out);

  // Cancels the session's socket and every channel's client socket; called
  // with sockets_lock held.
  void Cancel() override;

  void Run();
  void Authenticate2();
  void TrySetupSession2();
  // Protocol 1: server keys, session key, authentication, pty and shell.
  void Prepare1();

 protected:
  uint32_t ChannelRequestRemote(uint32_t recipient) override;

 private:
  using Position = CSshChanList::Position;

  static intptr_t ThreadProc(CWorkerThread* self);
  void Finish(int code);
  void MarkEstablished();
  void Wake();
  bool Matches(const unsigned char* serverHash, const unsigned char* viaHash) const;

  // Authentication steps.
  bool TryPassword(bool* tryKbd);
  bool TryKey();
  bool AuthReply(bool afterPassword, bool* tryKbd, bool* partial);
  bool TryKeyboardInteractive(bool* partial);
  std::string ProbeRsaAlgorithm();

  // Protocol 1 set-up steps.
  void Expect1(const CSsh1PacketPolicy& policy, int type, int code);
  void CheckHostKey1(const CSsh1Key& hostKey);
  void Authenticate1(const CSsh1PacketPolicy& policy, const unsigned char* sessionId);
  void AuthRsa1(const CSsh1PacketPolicy& policy, const unsigned char* sessionId);

  // The connection loops.
  [[noreturn]] void ConnLoop2();
  [[noreturn]] void ConnLoop1();
  void ConnCheckDisconnect2();
  void ConnCheckDisconnect1();
  // A marked session without channels for the idle time sends its
  // DISCONNECT, waits for the server to close and ends with 1219.
  void ConnDisconnectWhenIdle(const std::function<void()>& sendDisconnect);
  void ConnProcessOutgoing1();
  void ConnProcessIncoming1(const CSsh1PacketPolicy& policy);
  bool ConnHandlePacket1();
  void ConnChanCloseFlag1(CSshChan* chan, bool* flag, bool other);
  void ConnSendChanInputEof1(uint32_t remote);
  void ConnSendChanOutputClose1(uint32_t remote);
  bool ConnWaitForClient();
  void ConnProcessOutgoing2();
  void ConnProcessBuffers();
  void ConnAdjustLocalWindow2();
  void ConnProcessIncoming2();
  void ConnWaitForEvents();
  bool ConnHandlePacket2();
  void ConnSessionChannelMessage();

  // Channel helpers.
  // Takes a new channel's local number and ASCII host; on failure answers
  // the client, removes the channel (as ConnRemoveChan) and returns false.
  bool ConnOpenChecks(Position& pos, std::string* host, bool* more);
  // Receives at most `want` bytes of the client into relay_ (as TryReceive).
  int ConnTryReceive(CSshChan* chan, size_t want = kRelaySize);
  bool ConnInitChanId(Position pos);
  bool ConnParseChanHost(CSshChan* chan, std::string* ascii);
  CSshChan* ConnLookupChan(uint32_t number, Position* pos);
  void ConnProcessOpenConfirmed(CSshChan* chan);
  void ConnReportOpenFailed(CSshChan* chan, int code);
  void ConnProcessChanIncomingData(CSshChan* chan, const unsigned char* data, int len);
  void ConnCheckReleaseChanSock(CSshChan* chan);
  void ConnCheckReleaseChanId(CSshChan* chan);
  // Both leave `pos` on the following channel when they remove one, and
  // then report in `more` whether there is one.
  bool ConnCheckReleaseChan(Position& pos, bool* more);
  void ConnRemoveChan(Position& pos, bool* more);
  void ConnForceReleaseChanSock(CSshChan* chan);
  void ConnSendChanClose2(CSshChan* chan);
  // A client socket failed: a cancelled session ends, else the socket is
  // closed and its pending data dropped.
  void ConnClientFailed(CSshChan* chan);

  // Whether the SSH socket takes a packet at once; when not, the round's
  // wait also waits for it to drain.
  bool SshWritable();
  void SendChannelPacket(int message, uint32_t remote);

  SSshServer server_;
  SSshVia via_;
  CSshChanList channels_;
  CSshChanNumbers numbers_;
  CSsh2PacketIn pkt_;
  CSsh1PacketIn pkt1_;
  std::vector<unsigned char> relay_;
  std::vector<pollfd> pollfds_;
  std::vector<CSshChan*> polled_;
  int wake_fd_ = -1;
  bool ssh_blocked_ = false;
  bool session_channel_open_ = false;
  uint32_t session_channel_remote_ = 0;
  std::atomic<bool> disconnect_scheduled_{false};
  std::atomic<bool> cancelled_{false};
  bool established_ = false;  // the fields below are written under sockets_lock
  uint32_t stat_id_ = 0;
  int64_t start_time_ = 0;
  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<int64_t> bytes_received_{0};
};
