/*
 * Connects a TCP socket to a target through a chain of SOCKS4, SOCKS5, HTTPS and SSH hops.
 * Construct copies the chain and finds its last SSH hop; TcpConnect starts there, or at the first
 * hop if there is no SSH, and asks hop after hop to connect to the next one, the last to the
 * target. One connected flag passes through the handshakes, so the socket itself is connected once
 * per attempt. Failures leave as thrown int codes.
 */
#include "proxy/proxy_conn_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "dns/target_name.h"
#include "foundation/bsd_sockets.h"
#include "foundation/socket_reasons.h"
#include "proxy/proxy_error.h"

namespace codes = zlv_proxy_codes;

namespace {

// The first entry of the method list decides; a password method further down has no effect here,
// and an empty list means no authentication.
bool UsesPassword(const PROXY_SERVER* hop) {
  return !hop->auth_methods.empty() && hop->auth_methods.front() == PROXY_SERVER::kAuthPassword;
}

bool IsSsh(const PROXY_SERVER* hop) { return hop->type == PROXY_SERVER::kSsh1 || hop->type == PROXY_SERVER::kSsh2; }

// An ASCII host name from IDNA, or null.
std::unique_ptr<char[]> AsciiName(const char* host) { return std::unique_ptr<char[]>(CBsdSockets::Hostname_U2A(host)); }

std::atomic<SshChannelOpener> ssh_channel_opener{nullptr};

// A failure while the local pair is set up: errno with the reason 65535.
[[noreturn]] void ThrowPairErrno() { throw (errno << 16) + 0xFFFF; }

void SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) ThrowPairErrno();
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) ThrowPairErrno();
}

}  // namespace

void SetSshChannelOpener(SshChannelOpener opener) { ssh_channel_opener.store(opener); }

// ---- the chain connector ----

CZlvProxyConnSocket::CZlvProxyConnSocket() : CBaseProvidProxyConnSocket(-1, nullptr, nullptr, kTimeout, kTimeout) {
  NewSshToken();
}

CZlvProxyConnSocket::CZlvProxyConnSocket(const CProxyServers* c)
    : CBaseProvidProxyConnSocket(-1, nullptr, nullptr, kTimeout, kTimeout) {
  Construct(c);
}

CZlvProxyConnSocket::~CZlvProxyConnSocket() {
  Close();
  if (ssh_token != nullptr) ssh_token->Release();
}

void CZlvProxyConnSocket::NewSshToken() {
  // Allocated before the old token is released, so a failed allocation leaves the old one in
  // place. Channels of an earlier attempt share the old token, and a code they store there does
  // not reach the new attempt.
  CErrRef* fresh = new CErrRef();
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (ssh_token != nullptr) ssh_token->Release();
  ssh_token = fresh;
}

void CZlvProxyConnSocket::Construct(const CProxyServers* c) {
  chain.clear();
  channel_listeners.clear();
  if (c != nullptr)
    for (const auto& hop : *c) chain.push_back(std::make_unique<PROXY_SERVER>(*hop));
  NewSshToken();
  last_ssh_hop = -1;
  // The scan runs backwards and stops at the first SSH hop it meets: SOCKS5, SSH2, HTTPS gives
  // last_ssh_hop 1, and a chain without SSH keeps -1. One listener is enough, as TcpConnect makes
  // a single local pair per attempt.
  for (int i = static_cast<int>(chain.size()) - 1; i >= 0; --i) {
    if (IsSsh(chain[i].get())) {
      last_ssh_hop = i;
      channel_listeners.push_back(std::make_unique<CBaseProvidSocket>(-1, nullptr, nullptr, kTimeout, kTimeout));
      break;
    }
  }
}

void CZlvProxyConnSocket::Close() {
  CBlockingSocket::Close();
  for (auto& l : channel_listeners) l->Close();
}

void CZlvProxyConnSocket::Cancel() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  CBaseProvidProxyConnSocket::Cancel();
  // A connection attempt may be waiting in the listener's Accept rather than on this socket, so
  // both are cancelled.
  for (auto& l : channel_listeners) l->Cancel();
}

void CZlvProxyConnSocket::Reset() {
  Close();
  NewSshToken();
}

void CZlvProxyConnSocket::RefuseBadTarget(const char* host) {
  if (host == nullptr || !IsTargetHostName(host)) throw sock_reason::kNoHost;
}

void CZlvProxyConnSocket::ConnectHop(const PROXY_SERVER* hop, bool* connected) {
  if (*connected) return;
  CBaseProvidProxyConnSocket::TcpConnect(hop->host.c_str(), static_cast<int>(hop->port));
  *connected = true;
}

void CZlvProxyConnSocket::TcpConnect(const char* host, int port) {
  RefuseBadTarget(host);
  const int n = static_cast<int>(chain.size());
  if (n == 0) {
    CBaseProvidProxyConnSocket::TcpConnect(host, port);
    return;
  }
  // One authentication slot per HTTPS hop after the last SSH hop; they keep
  // what each hop demanded across the restarts of this call.
  std::vector<std::unique_ptr<CHtProxyAuth>> slots;
  // The slots start out null and are numbered by HTTPS hop, not by chain position: with SOCKS5,
  // HTTPS, HTTPS the hops at 1 and 2 use slots 0 and 1.
  for (int j = last_ssh_hop + 1; j < n; ++j)
    if (chain[j]->type == PROXY_SERVER::kHttps) slots.emplace_back();

  for (;;) {
    bool connected = false;
    int start = 0;
    if (last_ssh_hop >= 0) {
      // With SSH last in the chain the channel leads straight to the target. Otherwise it leads to
      // the hop after it, and the walk goes on from there inside the channel.
      if (last_ssh_hop == n - 1) {
        Ssh_Connect(host, port, &connected);
        return;
      }
      const PROXY_SERVER* next = chain[last_ssh_hop + 1].get();
      Ssh_Connect(next->host.c_str(), static_cast<int>(next->port), &connected);
      start = last_ssh_hop + 1;
    }
    bool restart = false;
    int k = 0;
    for (int j = start; j < n && !restart; ++j) {
      const PROXY_SERVER* hop = chain[j].get();
      const char* nextHost = j + 1 < n ? chain[j + 1]->host.c_str() : host;
      int nextPort = j + 1 < n ? static_cast<int>(chain[j + 1]->port) : port;
      switch (hop->type) {
        case PROXY_SERVER::kHttps: {
          bool reconnect = false;
          Https_Connect(hop, nextHost, nextPort, &connected, slots[k], &reconnect);
          // An HTTPS hop that asks for a new connection sends the whole chain back to its start,
          // since the tunnels through the earlier hops end with the old socket. The slots are
          // declared outside this loop and so survive into the next round.
          if (reconnect) {
            Reset();
            restart = true;
          } else {
            ++k;
          }
          break;
        }
        case PROXY_SERVER::kSocks5:
          Socks5_Connect(hop, nextHost, nextPort, &connected);
          break;
        case PROXY_SERVER::kSocks4:
          Socks4_Connect(hop, nextHost, nextPort, &connected);
          break;
        default:
          break;  // an HTTP proxy never reaches the walk
      }
    }
    if (!restart) return;
  }
}

void CZlvProxyConnSocket::Socks4_Connect(const PROXY_SERVER* hop, const char* host, int port, bool* connected) {
  ConnectHop(hop, connected);
  IP_ADDR ip;
  std::unique_ptr<char[]> name;
  if (CBsdSockets::InetAddr(host, &ip)) {
    if (!ip.is_v4) throw static_cast<int>(codes::kSocks4AddrType);
  } else {
    name = AsciiName(host);
    if (!name) throw static_cast<int>(codes::kSocks4BadHost);
  }
  std::string req;
  req.push_back(4);
  req.push_back(1);
  // The port goes high byte first: 443 is sent as 1, 187.
  req.push_back(static_cast<char>((port >> 8) & 0xFF));
  req.push_back(static_cast<char>(port & 0xFF));
  if (name) {
    req.append("\0\0\0\1", 4);
  } else {
    uint32_t v = ip.v4();  // host order
    for (int shift = 24; shift >= 0; shift -= 8) req.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  // c_str() ends at the first zero byte, so the user name cannot run past its own terminator in
  // the request.
  req.append(hop->username.c_str());
  req.push_back('\0');
  if (name) {
    req.append(name.get());
    req.push_back('\0');
  }
  CBlockingSocket::TcpSend(req.data(), static_cast<int>(req.size()));
  unsigned char b[6];
  // The reply is 8 bytes, read as 1, 1 and 6. Reading exactly that many leaves whatever follows,
  // from the next hop or the target, in the stream.
  Read(b, 1);
  if (b[0] != 0) throw static_cast<int>(codes::kSocks4Protocol);
  Read(b, 1);
  if (b[0] != 90) throw CZlvProxyError::MapSocks4Error(b[0]);
  Read(b, 6);  // port and address, unused
}

void CZlvProxyConnSocket::Socks5_Connect(const PROXY_SERVER* hop, const char* host, int port, bool* connected) {
  ConnectHop(hop, connected);
  const bool password = UsesPassword(hop);
  const char greeting[3] = {5, 1, static_cast<char>(password ? 2 : 0)};
  CBlockingSocket::TcpSend(greeting, 3);
  unsigned char b[16];
  Read(b, 2);
  if (b[0] != 5) throw static_cast<int>(codes::kSocks5Protocol);
  switch (b[1]) {
    case 0:
      break;
    case 2: {
      if (!password) throw static_cast<int>(codes::kSocks5Protocol);
      // User names and passwords are at most 255 bytes (the import enforces it).
      const std::string& user = hop->username;
      const std::string& pass = hop->password;
      size_t ul = std::min<size_t>(user.size(), 255), pl = std::min<size_t>(pass.size(), 255);
      std::string sub;
      // This sub-negotiation has its own version number, 1, which the answer must repeat.
      sub.push_back(1);
      sub.push_back(static_cast<char>(ul));
      sub.append(user, 0, ul);
      sub.push_back(static_cast<char>(pl));
      sub.append(pass, 0, pl);
      CBlockingSocket::TcpSend(sub.data(), static_cast<int>(sub.size()));
      Read(b, 2);
      if (b[0] != 1) throw static_cast<int>(codes::kSocks5Protocol);
      if (b[1] != 0) throw static_cast<int>(codes::kSocks5AuthFailed);
      break;
    }
    case 255:
      throw static_cast<int>(codes::kSocks5NoMethod);
    default:
      throw static_cast<int>(codes::kSocks5Protocol);
  }

  std::string req = {5, 1, 0};
  IP_ADDR ip;
  if (CBsdSockets::InetAddr(host, &ip)) {
    if (ip.is_v4) {
      req.push_back(1);
      uint32_t v = ip.v4();
      for (int shift = 24; shift >= 0; shift -= 8) req.push_back(static_cast<char>((v >> shift) & 0xFF));
    } else {
      req.push_back(4);
      req.append(reinterpret_cast<const char*>(ip.addr), 16);
    }
  } else {
    auto name = AsciiName(host);
    if (!name) throw static_cast<int>(codes::kSocks5BadHost);
    size_t len = std::strlen(name.get());
    // The length travels in one byte, so 255 is the longest name that can be sent.
    if (len >= 256) throw static_cast<int>(codes::kSocks5BadHost);
    req.push_back(3);
    req.push_back(static_cast<char>(len));
    req.append(name.get(), len);
  }
  req.push_back(static_cast<char>((port >> 8) & 0xFF));
  req.push_back(static_cast<char>(port & 0xFF));
  CBlockingSocket::TcpSend(req.data(), static_cast<int>(req.size()));

  Read(b, 1);
  if (b[0] != 5) throw static_cast<int>(codes::kSocks5Protocol);
  Read(b, 1);
  if (b[0] != 0) throw CZlvProxyError::MapSocks5Error(b[0]);
  Read(b, 2);  // reserved, address type
  // The bound address has no use here but must be read in full, 4 or 16 bytes, or its remainder
  // would be taken for the tunnel's first data.
  if (b[1] == 1)
    Read(b, 4);
  else if (b[1] == 4)
    Read(b, 16);
  else
    throw static_cast<int>(codes::kSocks5Protocol);
  Read(b, 2);  // bound port, unused
}

void CZlvProxyConnSocket::Ssh_Connect(const char* host, int port, bool* connected) {
  SshChannelOpener opener = ssh_channel_opener.load();
  if (opener == nullptr) throw kSshUnavailable;
  // The channel is attached through a local connection pair: this socket is
  // one end, the SSH session relays the other.
  Create(true, true);
  CBaseProvidSocket& listener = *channel_listeners.front();
  listener.Create(true, true);
  TCP_ADDR addr;
  addr.ip.SetV4(0x7F000001);
  listener.Bind(&addr);
  listener.GetSockName(&addr);
  listener.Listen(128);
  SetBlocking(sock, false);
  CReallocBuffer sa;
  CBsdSockets::Sockaddr(&addr, &sa);
  // The connect is started without blocking because this same thread has to accept it; EINPROGRESS
  // means that it is under way.
  if (::connect(sock, reinterpret_cast<sockaddr*>(sa.data), static_cast<socklen_t>(sa.len)) != 0 &&
      errno != EINPROGRESS)
    ThrowPairErrno();
  *connected = true;
  // Only this socket's own connection is taken: the listener is on loopback
  // where any local user could connect first and be handed the SSH channel.
  // Our end's address is known once connect() has started; the others are
  // dropped and the accept goes on.
  TCP_ADDR own;
  GetSockName(&own);
  int end;
  for (;;) {
    TCP_ADDR peer;
    end = listener.Accept(&peer);
    if (peer.port == own.port && std::memcmp(peer.ip.addr, own.ip.addr, 4) == 0) break;
    ::close(end);
  }
  // Until opener takes over, this function owns end and must close it when a step fails.
  try {
    listener.Close();
    Select(false);
    SetBlocking(sock, true);
  } catch (int) {
    ::close(end);
    throw;
  }
  // The session writes to its end only when the socket is ready and keeps
  // what does not fit pending, so no low-water mark is needed on this system.
  opener(this, end, host, port);
  unsigned char reply[5];
  // The open reply is a flag byte and a 32-bit code in host byte order. The code starts at the
  // unaligned offset 1, hence the memcpy, and is thrown when the flag is 0.
  Read(reply, 5);
  int32_t code;
  std::memcpy(&code, reply + 1, 4);
  if (reply[0] == 0) throw static_cast<int>(code);
}
