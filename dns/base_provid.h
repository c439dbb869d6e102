// CBaseProvid: the extension's own stub resolver. It asks the system's first
// DNS server directly over UDP and accepts an answer only from that server's
// address and port, carrying one of the transaction IDs it sent and the
// question it asked. A lookup can be aborted through the socket that asked
// for it (see SLookupLink).
#pragma once

#include "foundation/blocking_socket.h"
#include "foundation/types.h"

// Ties a lookup in progress to the socket that asked for it. The lookup runs
// on the asker's thread with its own UDP socket in `running`; cancelling the
// asker cancels that socket too, and a lookup started after the asker was
// cancelled ends at once. Both fields change only under sockets_lock.
struct SLookupLink {
  const CBlockingSocket* asker = nullptr;
  CBlockingSocket* running = nullptr;
};

class CBaseProvid {
 public:
  static constexpr int kRecvTimeout = 10;   // seconds to wait for the answer
  static constexpr int kSendTimeout = 200;  // seconds to wait for the send
  static constexpr int kMaxMessage = 65507;

  static void Init() {}
  static void Cleanup() {}

  // The first DNS server of the system configuration (port 53 is implied).
  // An IPv6 link-local server needs its interface, which becomes the scope.
  static bool GetFirstDnsServer(IP_ADDR* server);

  // The resolver handed to the extension's sockets: one address of the family
  // asked for. False when the name cannot be resolved; throws 0 when the
  // lookup was cancelled through its SLookupLink.
  static bool GetHostByName(const char* name, bool ipv4, IP_ADDR* out);

  // While alive, lookups made by this thread answer to `link`.
  class CLookupScope {
   public:
    explicit CLookupScope(SLookupLink* link);
    ~CLookupScope();
    CLookupScope(const CLookupScope&) = delete;
    CLookupScope& operator=(const CLookupScope&) = delete;

   private:
    SLookupLink* prev_;
  };

  // Cancels the lookup socket running for `link`, if any. Called by the
  // asker's Cancel, under sockets_lock.
  static void CancelLookup(SLookupLink* link);
};
