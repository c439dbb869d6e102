// The rule set: proxy servers, proxy chains built from them, the ordered
// routing rules and the name-resolution settings. A plain object graph that
// validates nothing; the file reader, the settings importer and the publisher
// fill and read it. Proxies and chains are owned by their lists and referred
// to by pointer elsewhere, so they never move while the rule set lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/buffers.h"
#include "foundation/types.h"

// Names of the proxy types, rule actions, program entry types and
// authentication methods, indexed by their numeric values.
inline constexpr const char* kProxyTypeNames[] = {"HTTP", "HTTPS", "SOCKS4", "SOCKS5", "SSH1", "SSH2"};
inline constexpr const char* kRuleActionNames[] = {"tunnelThroughProxy", "allowDirectConnection", "block",
                                                   "blockUDP"};
inline constexpr const char* kRuleProgramTypeNames[] = {"filePath", "folderPath", "fileName"};
inline constexpr const char* kAuthMethodNames[] = {"password", "key", "integrated", "gssapi"};
inline constexpr const char* kDnsModeNames[] = {"resolveNamesLocally", "resolveNamesRemotely",
                                                "attemptLocalThenRemote"};
// The reserved name by which rules and chains refer to the default proxy.
inline constexpr const char kDefaultProxyName[] = "(default)";

struct SSH_KEY_BLOB {
  // kSha256Fingerprint names a host key by the SHA-256 digest of its public
  // blob alone (public_blob holds the 32 bytes); it is never a client key.
  enum : uint32_t { kNone = 0, kSsh1Rsa = 1, kSsh2Rsa = 2, kSsh2Dsa = 3, kSsh2Ecdsa = 4, kSsh2Ed25519 = 5,
                    kSha256Fingerprint = 6 };
  uint32_t type = kNone;
  CReallocBuffer public_blob;
  CReallocBuffer private_blob;  // encrypted while private_encrypted is set
  bool private_encrypted = false;
  CReallocBuffer aux_blob;
};

struct PROXY_SERVER {
  enum : uint32_t { kHttp = 0, kHttps = 1, kSocks4 = 2, kSocks5 = 3, kSsh1 = 4, kSsh2 = 5 };
  enum : uint32_t { kAuthPassword = 0, kAuthKey = 1, kAuthIntegrated = 2, kAuthGssapi = 3 };

  std::string name;
  std::string comment;
  uint32_t type = kHttp;
  std::string host;
  uint32_t port = 0;
  std::vector<uint32_t> auth_methods;  // in order of preference; empty = none
  std::string username;
  bool socks4_user_set = false;
  std::string password;  // clear text unless password_encrypted is set
  bool password_encrypted = false;
  SSH_KEY_BLOB key;       // the client key pair
  SSH_KEY_BLOB host_key;  // the expected server host key; type 0 accepts any
  std::string preferred_cipher;
  bool enable_compression = false;

  PROXY_SERVER() = default;
  PROXY_SERVER(const PROXY_SERVER&) = default;
  PROXY_SERVER(PROXY_SERVER&&) = default;
  PROXY_SERVER& operator=(const PROXY_SERVER&) = default;
  PROXY_SERVER& operator=(PROXY_SERVER&&) = default;
  // Wipes the password and the private key: every copy of a proxy (the rule
  // set's, each chain's, each socket's) may hold them in clear.
  ~PROXY_SERVER();
};

// An ordered list of individually allocated proxies, owned by the list.
// Copying the list copies every record.
class CProxyServers : public std::vector<std::unique_ptr<PROXY_SERVER>> {
 public:
  CProxyServers() = default;
  CProxyServers(const CProxyServers& other);
  CProxyServers& operator=(const CProxyServers& other);
  CProxyServers(CProxyServers&&) noexcept = default;
  CProxyServers& operator=(CProxyServers&&) noexcept = default;

  // Appends a copy of `p` and returns the stored record.
  PROXY_SERVER* Add(const PROXY_SERVER& p);
  // Appends a new empty record and returns it.
  PROXY_SERVER* AddNew();
  // Index of the first proxy named exactly `name`, or -1.
  int Find(const char* name) const;
  // Index of the record `p`, or -1 (also for null).
  int IndexOf(const PROXY_SERVER* p) const;
};

struct PROXY_CHAIN {
  std::string name;
  std::string comment;
  // Hops in connection order; null stands for the default proxy.
  std::vector<PROXY_SERVER*> proxies;
};

// An ordered list of individually allocated chains, owned by the list.
class CProxyChains : public std::vector<std::unique_ptr<PROXY_CHAIN>> {
 public:
  PROXY_CHAIN* AddNew();
  int Find(const char* name) const;
  int IndexOf(const PROXY_CHAIN* c) const;
};

struct VIA {
  enum : uint32_t { kNone = 0, kProxy = 1, kChain = 2 };
  uint32_t type = kNone;
  PROXY_SERVER* proxy = nullptr;  // type 1; null = the default proxy
  PROXY_CHAIN* chain = nullptr;   // type 2

  // Expands the route into independent copies of its hops appended to `out`
  // and its display name. The route must hold no null proxy any more.
  void ProxyChain(CProxyServers& out, std::string& name) const;
};

struct RULE_PROGRAM {
  enum : uint32_t { kFilePath = 0, kFolderPath = 1, kFileName = 2 };
  uint32_t type = kFilePath;
  std::string value;
  std::string comment;
};

struct RULE_PORT {
  bool is_range = false;
  uint32_t port = 0;  // when is_range is clear
  uint32_t from = 0;  // when is_range is set, inclusive
  uint32_t to = 0;
  std::string comment;
};

// An ordered list of address entries held by value.
class CAddresses : public std::vector<ADDR_RANGE> {
 public:
  using std::vector<ADDR_RANGE>::vector;
  // The host-name patterns joined by ", ".
  void NamesToString(std::string& out) const;
  // The addresses, subnets and ranges joined by ", ".
  void IpsToString(std::string& out) const;
};

struct ROUTING_RULE {
  enum : uint32_t { kTunnel = 0, kDirect = 1, kBlock = 2, kBlockUdp = 3 };
  std::string name;
  std::string comment;
  uint32_t action = kTunnel;
  VIA via;
  std::vector<RULE_PROGRAM> programs;  // empty = every program
  std::vector<RULE_PORT> ports;        // empty = every port
  CAddresses targets;                  // empty = every host
  bool disabled = false;
};

class CRoutingRules : public std::vector<ROUTING_RULE> {
 public:
  using std::vector<ROUTING_RULE>::vector;
  int Find(const char* name) const;
};

// An ordered list of distinct routes.
class CVias : public std::vector<VIA> {
 public:
  using std::vector<VIA>::vector;
  int Find(const VIA& v) const;
  static bool Equals(const VIA& a, const VIA& b);
  static std::string GetName(const VIA& v);
  // Byte-wise unsigned order of the display names, a proper prefix first.
  static bool DisplayNameLess(const VIA& a, const VIA& b);
  void Sort();
  // True when the last hop of the route is an HTTP proxy; a null proxy and
  // a route of type 0 stand for `dflt`, which must then not be null.
  static bool IsHttp(const VIA& v, const PROXY_SERVER* dflt);
};

class CRset {
 public:
  enum : uint32_t { kDnsLocal = 0, kDnsRemote = 1, kDnsLocalThenRemote = 2 };

  CRset() = default;
  CRset(const CRset&) = delete;
  CRset& operator=(const CRset&) = delete;

  CProxyServers proxies;
  PROXY_SERVER* default_proxy = nullptr;
  CProxyChains chains;
  CRoutingRules rules;
  uint32_t dns_mode = kDnsLocal;
  CAddresses dns_local_names;   // type-2 entries, hostname only
  CAddresses dns_remote_names;  // type-2 entries, hostname only
  CAddresses spoofed_ips;       // type-0 and type-1 entries, no comment

  void MakeUniqProxyName(std::string* out) const;
  void MakeUniqChainName(std::string* out) const;
  void MakeUniqRuleName(std::string* out, const char* base) const;

 private:
  bool ProxyOrChainNameUsed(const std::string& name) const;
};
