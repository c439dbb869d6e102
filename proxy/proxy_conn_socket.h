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
#include "dns/provid_sockets.h"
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
  void Https_Connect(const PROXY_SERVER* hop, const char* host, int port, bool* connected,
                     std::unique_ptr<CHtProxyAuth>& slot, bool* reconnect);
  void Ssh_Connect(const char* host, int port, bool* connected);


  std::vector<std::unique_ptr<PROXY_SERVER>> chain;
  CErrRef* ssh_token = nullptr;
  int32_t last_ssh_hop = -1;
  std::vector<std::unique_ptr<CBaseProvidSocket>> channel_listeners;

 protected:
  // Connects the socket itself to a hop unless an earlier hop did.
  void ConnectHop(const PROXY_SERVER* hop, bool* connected);
  // Throws the socket family's no-host code for a target name holding bytes
  // that no host name has (control characters, spaces, punctuation), before
  // any hop is contacted.
  static void RefuseBadTarget(const char* host);
  void NewSshToken();
};
