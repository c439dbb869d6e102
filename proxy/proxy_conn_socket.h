// CZlvProxyConnSocket: the outbound TCP socket of the proxy engine. Given a
// proxy chain and a target, TcpConnect connects to the first hop and has each
// hop connect to the next one (SOCKS4/4a, SOCKS5, HTTPS CONNECT; SSH hops open
// a channel of an SSH session), the last hop to the target; afterwards the
// socket carries the target's byte stream.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/counted_ref.h"
#include "foundation/provid_sockets.h"
#include "ruleset/rset.h"

// The SSH token: shared by a proxy socket and the SSH channels opened for it;
// a channel stores here the code that ended it.
class CErrRef : public CCountedRef {
 public:
  int32_t error = 0;
};

// The authentication state of one HTTPS hop for one TcpConnect.
struct CHtProxyAuth {
  enum : int32_t { kBasic = 0, kDigest = 1, kNtlm = 2 };
  bool required = false;
  int32_t scheme = kBasic;
  std::string challenge;  // the full "Proxy-Authenticate" value of the scheme
};

class CZlvProxyConnSocket;

// The SSH tunnel manager's entry point, which the SSH layer registers at
// start-up: hands `channelEnd` (the session's end of a local connection pair,
// owned from then on) to the SSH session of `socket`'s last SSH hop, to be
// opened as a channel to host and port. The open reply arrives on the pair.
using SshChannelOpener = void (*)(const CZlvProxyConnSocket* socket, int channelEnd, const char* host, int port);
void SetSshChannelOpener(SshChannelOpener opener);

// Reads the lines of an HTTP head through a proxy socket, 1024 bytes at a
// time; bytes after the line stay for the next call.
struct SLineReader {
  static constexpr int kBufferSize = 1024;
  CZlvProxyConnSocket* socket;
  int pos = 0;
  int fill = 0;
  char buffer[kBufferSize];

  explicit SLineReader(CZlvProxyConnSocket* s) : socket(s) {}
};

// Returns the next line, zero bytes turned into "^", ending in CR LF.
void ReadSocketLine(SLineReader& reader, std::string& line);
// Reads lines up to and including the empty line; a head longer than
// `limit` bytes fails with `tooLong`.
void ReadSocketHead(SLineReader& reader, std::string& head, size_t limit, int tooLong);
// Looks for a line feed in the first min(length, limit) bytes of `data`.
// Found: `line` gets the bytes before it ending in CR LF, `consumed` the count
// including the line feed, true. Not found: false while length < limit, else
// throws 1123.
bool TryReadLine(const char* data, int length, int limit, int* consumed, std::string& line);

class CZlvProxyConnSocket : public CBaseProvidProxyConnSocket {
 public:
  // Time-out of every wait of a proxy connection, in seconds.
  static constexpr int kTimeout = 200;
  // Thrown by Ssh_Connect when no SSH layer registered itself.
  static constexpr int kSshUnavailable = (ENOSYS << 16) + 3;

  CZlvProxyConnSocket();
  explicit CZlvProxyConnSocket(const CProxyServers* chain);
  ~CZlvProxyConnSocket();

  void Construct(const CProxyServers* chain);
  void TcpConnect(const char* host, int port);
  void Reset();
  void Close();
  void Cancel();

  void Socks4_Connect(const PROXY_SERVER* hop, const char* host, int port, bool* connected);
  void Socks5_Connect(const PROXY_SERVER* hop, const char* host, int port, bool* connected);
  void Https_Connect(const PROXY_SERVER* hop, const char* host, int port, bool* connected, CHtProxyAuth** slot,
                     bool* reconnect);
  void Ssh_Connect(const char* host, int port, bool* connected);

  // Data operations that deliver the tunnel bytes which arrived together
  // with a CONNECT answer before anything read from the socket.
  int TcpReceive(void* buf, int size);
  void Read(void* buf, int len);
  int Select(bool read);
  bool CanTransfer(bool read, unsigned ms);
  void WaitForPeerClose(unsigned ms);
  bool HasTunnelBytes() const { return !tunnel_bytes_.empty(); }
  // Puts bytes back in front of what the socket delivers next.
  void Unread(const char* data, size_t n) { tunnel_bytes_.insert(0, data, n); }

  std::vector<std::unique_ptr<PROXY_SERVER>> chain;
  CErrRef* ssh_token = nullptr;
  int32_t last_ssh_hop = -1;
  std::vector<std::unique_ptr<CBaseProvidSocket>> channel_listeners;

 protected:
  // Connects the socket itself to a hop unless an earlier hop did.
  void ConnectHop(const PROXY_SERVER* hop, bool* connected);
  void NewSshToken();

 private:
  std::string tunnel_bytes_;
};
