/*
 * Adds cancellable lookups, shared traffic totals and a per-name choice of resolver to the
 * blocking socket. A lookup runs inside a scope on lookup_link_, and Cancel uses the same link to
 * reach it from another thread. Cancellation holds sockets_lock, which the base Cancel takes
 * again, so the lock has to be recursive.
 */
#include "dns/provid_sockets.h"

#include <mutex>

#include "dns/hosts_file.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "foundation/prefs.h"

namespace {
constexpr int kSysResolverTimeout = 200;
}  // namespace

std::atomic<bool> CBaseProvidProxyConnSocket::disable_nagle{false};

CBaseProvidSocket::CBaseProvidSocket(int sock, long long* sent_counter, long long* received_counter, int recv_timeout,
                                     int send_timeout)
    : CBlockingSocket(sock, sent_counter, received_counter, recv_timeout, send_timeout, &CBaseProvid::GetHostByName) {
  lookup_link_.asker = this;
}

bool CBaseProvidSocket::Resolve(const char* host, IP_ADDR* ip, bool sameFamily) {
  // The scope must cover the whole base call: the resolver it invokes is a plain function and is
  // given no pointer to this socket.
  CBaseProvid::CLookupScope scope(&lookup_link_);
  return CBlockingSocket::Resolve(host, ip, sameFamily);
}

void CBaseProvidSocket::Cancel() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // The lookup goes first, because during one the socket may have no descriptor for the base
  // Cancel to shut down.
  CBaseProvid::CancelLookup(&lookup_link_);
  CBlockingSocket::Cancel();
}

int CBaseProvidSessionSocket::TcpSend(const void* data, int len) {
  int n = CBlockingSocket::TcpSend(data, len);
  if (sent_total != nullptr) CAtomic::Add64(n, sent_total);
  return n;
}

int CBaseProvidSessionSocket::TcpReceive(void* buf, int size) {
  int n = CBlockingSocket::TcpReceive(buf, size);
  if (received_total != nullptr) CAtomic::Add64(n, received_total);
  return n;
}

CBaseProvidProxyConnSocket::CBaseProvidProxyConnSocket(int sock, long long* sent_counter, long long* received_counter,
                                                       int recv_timeout, int send_timeout)
    : CBaseProvidSocket(sock, sent_counter, received_counter, recv_timeout, send_timeout),
      sys_resolver(-1, nullptr, nullptr, kSysResolverTimeout, kSysResolverTimeout, &CBsdSockets::GetHostByName) {}

void CBaseProvidProxyConnSocket::Configure(bool ipv4, bool tcp) {
  // Both options only tune latency: a failure to set them is ignored.
  if (tcp && disable_nagle.load()) {
    try {
      DisableNagle();
    } catch (int) {
    }
  }
  if (ipv4) {
    try {
      SetIpTosLowDelay();
    } catch (int) {
    }
  }
}

bool CBaseProvidProxyConnSocket::Resolve(const char* host, IP_ADDR* ip, bool sameFamily) {
  if (CBsdSockets::InetAddr(host, ip)) return true;
  // The system resolver throws 1 for a name it cannot find, so such a name does not fall through
  // to the extension's own DNS.
  if (CHostsFileRef::NeedMacDns(host)) return sys_resolver.Resolve(host, ip, sameFamily);
  return CBaseProvidSocket::Resolve(host, ip, sameFamily);
}

void CBaseProvidProxyConnSocket::Cancel() {
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  sys_resolver.Cancel();
  CBaseProvidSocket::Cancel();
}

void CBaseProvidProxyConnSocket::Init() {
  SMiscVars vars;
  CZlvPrefMnpl::GetMiscVars(&vars);
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  // Configure reads this flag without the lock, so it has to be atomic; sockets configured earlier
  // keep their setting.
  disable_nagle = vars.disable_nagle;
}
