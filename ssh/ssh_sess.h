// The registry of SSH servers and SSH sessions that the tunnel server talks
// to: the SSH servers of the current rule set (`ssh_servers`), the container
// of running SSH sessions and the session-wide operations the control
// requests use. Sessions themselves are opened by the SSH client; this build
// has none yet, so the container stays empty and the operations find nothing.
#pragma once

#include <vector>

#include "foundation/crypto.h"
#include "foundation/threads.h"
#include "ruleset/rset.h"
#include "ssh/ssh_tunnel_stat.h"

// Feeds the fields of a proxy that identify an SSH server into an MD5.
void HashProxyServer(const PROXY_SERVER* p, CMd5* md5);

struct SSshServer {
  PROXY_SERVER proxy;
  unsigned char hash[16] = {};

  const unsigned char* Hash() const { return hash; }
};

class CSshServers : public std::vector<SSshServer> {
 public:
  // Empties the list and appends a copy of every SSH1 and SSH2 proxy of the
  // rule set, in its order, with its hash.
  void FromRset(const CRset* rset);
  // Index of the first server with that hash, or -1.
  int Find(const unsigned char* hash) const;
};

extern CSshServers ssh_servers;     // guarded by sockets_lock
extern CSessionContainer ssh_sess_cont;

class CSshSess {
 public:
  // Marks every session whose server left the rule set for disconnection.
  static void OnRsetModified();
  // Marks every session with both hashes for disconnection.
  static void ScheduleDisconnect(const unsigned char* serverHash, const unsigned char* viaHash);
  // Appends one record per established session.
  static void GetStatSshTunnels(std::vector<SVC_STAT_SSH_TUNNEL>* out);
};
