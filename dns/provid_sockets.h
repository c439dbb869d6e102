// The network extension's socket classes. CBaseProvidSocket resolves names
// through the extension's own DNS client; CBaseProvidCancelArrCompatSocket can
// sit in a cancellation collection; CBaseProvidSessionSocket also feeds the
// process-wide traffic totals; CBaseProvidProxyConnSocket, the base of the proxy
// chain connector, chooses the system resolver or the extension's own per name.
#pragma once

#include <atomic>

#include "dns/base_provid.h"
#include "foundation/blocking_socket.h"
#include "foundation/types.h"

class CBaseProvidSocket : public CBlockingSocket {
 public:
  explicit CBaseProvidSocket(int sock = -1, long long* sent_counter = nullptr, long long* received_counter = nullptr,
                             int recv_timeout = -1, int send_timeout = -1);

  // As CBlockingSocket's, with the lookup tied to this socket so that Cancel
  // aborts it.
  bool Resolve(const char* host, IP_ADDR* ip, bool sameFamily) override;
  // Aborts a lookup in progress, then the socket itself. Any thread.
  void Cancel();

 protected:
  SLookupLink lookup_link_;
};

class CBaseProvidCancelArrCompatSocket : public CSocketCancel, public CBaseProvidSocket {
 public:
  explicit CBaseProvidCancelArrCompatSocket(int sock = -1, long long* sent_counter = nullptr,
                                            long long* received_counter = nullptr, int recv_timeout = -1,
                                            int send_timeout = -1)
      : CBaseProvidSocket(sock, sent_counter, received_counter, recv_timeout, send_timeout) {}
  virtual ~CBaseProvidCancelArrCompatSocket() = default;

  void Cancel() override { CBaseProvidSocket::Cancel(); }
};

class CBaseProvidSessionSocket : public CBaseProvidCancelArrCompatSocket {
 public:
  // The totals (either may be null) are process-wide atomic byte counters.
  CBaseProvidSessionSocket(int sock, long long* sent_counter, long long* received_counter,
                           std::atomic<long long>* sent_total, std::atomic<long long>* received_total,
                           int recv_timeout, int send_timeout)
      : CBaseProvidCancelArrCompatSocket(sock, sent_counter, received_counter, recv_timeout, send_timeout),
        sent_total(sent_total),
        received_total(received_total) {}

  int TcpSend(const void* data, int len);
  int TcpReceive(void* buf, int size);

  std::atomic<long long>* sent_total;
  std::atomic<long long>* received_total;
};

class CBaseProvidProxyConnSocket : public CBaseProvidSocket {
 public:
  explicit CBaseProvidProxyConnSocket(int sock = -1, long long* sent_counter = nullptr,
                                      long long* received_counter = nullptr, int recv_timeout = -1,
                                      int send_timeout = -1);

  // A numeric address directly; a name that belongs to the operating system
  // (CHostsFileRef::NeedMacDns) through the system resolver; any other name
  // through the extension's own resolver. Throws 1 when nothing is found.
  bool Resolve(const char* host, IP_ADDR* ip, bool sameFamily) override;
  bool Resolve(const char* host, IP_ADDR* ip) { return Resolve(host, ip, false); }
  // Cancels the system-resolver socket, then the main socket.
  void Cancel();

  // Sets disable_nagle from the stored DisableNagle option.
  static void Init();
  // Written from the DisableNagle option under sockets_lock, read when a
  // socket is created.
  static std::atomic<bool> disable_nagle;

  // Resolves names with the system resolver only; never holds a descriptor.
  CBlockingSocket sys_resolver;

 protected:
  // On every socket created (best effort): turns Nagle's algorithm off when
  // disable_nagle is set and asks for low-delay type of service on IPv4.
  void Configure(bool ipv4, bool tcp) override;
};
