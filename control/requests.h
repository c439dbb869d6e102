// CAdminRequests: the statistics and configuration requests of the
// administration tool, served over one control connection. Each request code
// is a row of a table that names its handler.
#pragma once

#include <sys/types.h>

#include <span>

#include "control/channel.h"
#include "control/proto.h"

// Whether a user belongs to the administrators' group.
class CAdminCheck {
 public:
  // True when `gid` is the administrators' group, or the user's primary
  // group is, or the user is listed among its members. A failed user or
  // group lookup throws 1001.
  static bool IsUserAdmin(unsigned uid, unsigned gid);
  // Whether the peer of the control connection `fd` is root or an
  // administrator; throws 1000 when the peer is unknown, 1001 when the user
  // or group lookup fails.
  static bool IsAdminOrRoot(int fd);
};

class CAdminRequests {
 public:
  using Bytes = std::span<const unsigned char>;

  // `peerUid`: the user that connected the control connection; `cancel`:
  // where a request that waits on a socket of its own registers it.
  CAdminRequests(CControlChannel* channel, uid_t peerUid, CSocketCancelDeque* cancel = nullptr)
      : channel_(channel), peer_uid_(peerUid), cancel_(cancel) {}

  // Answers statistics requests, starting with `body`, until the peer stops;
  // ends by throwing the socket error code.
  void StatLoop(CReallocBuffer body);
  // Performs configuration requests, starting with `body`, until the peer
  // stops; ends by throwing the socket error code.
  void CfgLoop(CReallocBuffer body);

 private:
  void AnswerStat(Bytes request);
  SVC_RES PerformCfg(Bytes request);

  CControlChannel* channel_;
  uid_t peer_uid_;
  CSocketCancelDeque* cancel_;
};
