// The identity of an SSH session: the SSH server's settings and the chain hops
// in front of it, each with an MD5 over the fields that make a connection
// different. Also the list of the current rule set's SSH servers.
#pragma once

#include <memory>
#include <vector>

#include "foundation/crypto.h"
#include "ruleset/rset.h"

// Feeds the fields of a proxy that identify an SSH server into an MD5.
void HashProxyServer(const PROXY_SERVER* p, CMd5* md5);

// Clears the password and private key bytes of a proxy copy.
void WipeProxySecrets(PROXY_SERVER* p);

struct SSshServer {
  PROXY_SERVER proxy;
  unsigned char hash[16] = {};

  SSshServer() = default;
  explicit SSshServer(const PROXY_SERVER& p);
  SSshServer(const SSshServer& other) = default;
  SSshServer& operator=(const SSshServer& other) = default;
  ~SSshServer() { WipeProxySecrets(&proxy); }

  const unsigned char* Hash() const { return hash; }
};

struct SSshVia {
  std::vector<std::unique_ptr<PROXY_SERVER>> hops;  // first hop first
  unsigned char hash[16] = {};

  SSshVia();  // no hops: the hash of nothing
  SSshVia(const PROXY_SERVER* const* hops, size_t count);
  SSshVia(const SSshVia& other);
  SSshVia& operator=(const SSshVia& other);
  ~SSshVia();

  const unsigned char* Hash() const { return hash; }
  // The hops as a chain for the session's own connection.
  CProxyServers Chain() const;
};

class CSshServers : public std::vector<SSshServer> {
 public:
  // Empties the list and appends a copy of every SSH1 and SSH2 proxy of the
  // rule set, in its order, with its hash.
  void FromRset(const CRset* rset);
  // Index of the first server with that hash, or -1.
  int Find(const unsigned char* hash) const;
};

extern CSshServers ssh_servers;  // guarded by sockets_lock
