// The control protocol spoken on the service's control socket between the network
// extension, its own flow decisions and the administration tool: the encoding
// primitives (CInternalAppProto), the message head and every message with its
// encoder and decoder (CZlvProtoMnpl). Both ends run on the same machine, so
// integers travel little-endian as the processor holds them.
//
// Every reader checks that the field ends inside the bytes it was given; a
// field that does not, a count that cannot fit, or a value outside its range
// throws kProtoViolation (0xFFFF), the code of a protocol violation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/buffers.h"
#include "foundation/prefs.h"
#include "foundation/types.h"
#include "platform/paths.h"
#include "ruleset/rset.h"
#include "ssh/ssh_tunnel_stat.h"

inline constexpr const char* kControlSocketPath = zlv::paths::kControlSocket;

// The code thrown for a malformed message.
inline constexpr int kProtoViolation = 0xFFFF;

// "ZLVM" read as a little-endian dword; also the key of the status segment.
inline constexpr unsigned kZlvProtoMagic = 0x4D564C5Au;
inline constexpr unsigned kZlvProtoVersion = 1;
inline constexpr int kProtoHeadSize = 12;
// The largest body a head may announce. The longest real messages are the
// answers with lists: a full error log (1000 entries) or the connection list
// of an extension at its descriptor limit (10240 connections), each record
// carrying a program path of up to 4096 bytes and a host name and a route
// name; 64 MiB holds either with room to spare.
inline constexpr int kMaxProtoBodySize = 64 << 20;
// The texts of an explain request: a program path of at most PATH_MAX, and
// a host name or address text (a name of 253 characters, in UTF-8 before
// IDNA, fits easily).
inline constexpr size_t kMaxExplainProgram = 4096;
inline constexpr size_t kMaxExplainHost = 1024;
// The largest body of a request that another process has reason to send:
// an explain request (request code, sub-code, the two texts with their
// counts, port and protocol). Applying a rule set (a path of at most
// PATH_MAX) and every other statistics, configuration or command request is
// shorter. Tunnel requests come only from the service itself, which may send
// up to kMaxProtoBodySize.
inline constexpr int kMaxAdminRequestBodySize = 4 + 4 + 4 + kMaxExplainProgram + 4 + kMaxExplainHost + 4 + 1;

// Request codes (the first dword of every request body) and sub-codes.
enum : uint32_t {
  kReqTunnel = 0,
  kReqTunnelAck = 1,
  kReqStat = 2,
  kReqCfg = 3,
  kReqCommand = 4,
};
enum : uint32_t { kStatCounts = 0, kStatConnections = 1, kStatSshTunnels = 2, kStatLog = 3, kStatExplain = 4 };
enum : uint32_t { kCfgDisabled = 0, kCfgMiscVars = 2, kCfgPrefs = 3 };
enum : uint32_t { kCmdScheduleDisconnect = 1, kCmdResetLog = 2, kCmdResetCounts = 3 };

// SVC_TUNN flags.
enum : uint32_t {
  kTunnResolveLocally = 1,        // resolve a host name here; failure is an error
  kTunnTryResolveLocally = 2,     // try to resolve it here; on failure the proxy resolves it
};

struct SVC_TUNN {
  uint32_t flags = 0;
  std::string app_path;
  UNI_HOSTNAME target;
  uint32_t port = 0;
  std::string route_name;
  CProxyServers proxies;  // hops in connection order
};

struct SVC_ADDR {
  TCP_ADDR addr;
};

struct SVC_RES {
  uint32_t ok = 0;
  std::string text;
  CReallocBuffer data;
};

struct SVC_STAT_COUNTS {
  uint32_t connections = 0;
  int64_t sent = 0;
  int64_t received = 0;
};

struct SVC_STAT_CONNECTION {
  uint32_t id = 0;
  int64_t start_time = 0;
  std::string app_path;
  std::string route_name;
  std::string target;
  uint32_t port = 0;
  int64_t sent = 0;
  int64_t received = 0;
};

struct SVC_STAT_LOG_ENTRY {
  uint32_t id = 0;
  int64_t time = 0;
  std::string app_path;
  std::string route_name;
  std::string target;
  uint32_t port = 0;
  int32_t error = 0;
};

struct SVC_CFG_DISABLED {
  bool disabled = false;
};

struct SVC_CFG_MISC_VARS {
  SMiscVars vars;
};

struct SVC_CFG_PREFS {
  std::string path;  // a rule set file to apply
};

// Which rule decides a connection of `app_path` to `host`:`port`: the
// question of an explain request (statistics sub-code 4).
struct SVC_EXPLAIN_REQ {
  std::string app_path;  // at most kMaxExplainProgram bytes
  std::string host;      // a numeric address or a host name; at most kMaxExplainHost bytes
  uint32_t port = 0;
  bool udp = false;
};

// One hop of the explained route, without its secrets.
struct SVC_EXPLAIN_HOP {
  std::string name;
  uint32_t type = 0;  // PROXY_SERVER's proxy type
  std::string host;
  uint32_t port = 0;
};

// The answer to an explain request.
struct SVC_EXPLAIN {
  enum : uint32_t {  // `names`: how the program's host name would be resolved
    kNamesAddress = 0,        // the host is an address
    kNamesLocal = 1,          // resolved here: no pseudo address
    kNamesPseudo = 2,         // a pseudo address; the proxy resolves it
    kNamesPseudoLocalFirst = 3,  // resolved here first, a pseudo address when that fails
  };
  enum : uint32_t {  // `kernel`: what the kernel does at connect()
    kKernelNotAttached = 0,  // no kernel programs: every flow goes to the service
    kKernelLeaves = 1,       // left to the system, never touched
    kKernelRefuses = 2,      // the connect fails at once
    kKernelToService = 3,    // redirected to the service, which decides
    kKernelUnclassified = 4, // the program's file cannot be told apart: to the service
  };
  uint32_t ok = 0;       // 0: `text` says why the question has no answer
  std::string text;      // with ok, a remark on the answer ("" when none)
  bool matched = false;  // a rule applies
  std::string rule_name;
  uint32_t action = 0;   // ROUTING_RULE's action
  std::string route_name;
  std::vector<SVC_EXPLAIN_HOP> hops;  // in connection order
  uint32_t names = kNamesAddress;
  uint32_t kernel = kKernelNotAttached;
};

// The encoding primitives, independent of this product's messages.
class CInternalAppProto {
 public:
  using Bytes = std::span<const unsigned char>;

  static void AddBytes(const void* data, int len, CReallocBuffer* buf);
  static void AddByte(unsigned char v, CReallocBuffer* buf);
  static void AddWord(uint16_t v, CReallocBuffer* buf);
  static void AddDword(uint32_t v, CReallocBuffer* buf);
  static void AddInt64(int64_t v, CReallocBuffer* buf);
  static void AddStr(const std::string* s, CReallocBuffer* buf);
  static void AddRb(const CReallocBuffer* rb, CReallocBuffer* buf);
  static void AddIpAddr(const IP_ADDR* ip, CReallocBuffer* buf);
  static void AddTcpAddr(const TCP_ADDR* addr, CReallocBuffer* buf);

  // Each reader takes the field at `*pos` and advances `*pos` past it.
  static void GetBytes(Bytes data, int* pos, int len, void* out);
  static unsigned char GetByte(Bytes data, int* pos);
  static uint16_t GetWord(Bytes data, int* pos);
  static uint32_t GetDword(Bytes data, int* pos);
  static int64_t GetInt64(Bytes data, int* pos);
  static void GetStr(Bytes data, int* pos, std::string* out);
  static void GetRb(Bytes data, int* pos, CReallocBuffer* out);
  static void GetIpAddr(Bytes data, int* pos, IP_ADDR* out);
  static void GetTcpAddr(Bytes data, int* pos, TCP_ADDR* out);
  // A count of records that follow, each at least `minRecord` bytes long;
  // 0 for a count of 0 or less. A count that the rest cannot hold throws.
  static int GetCount(Bytes data, int* pos, int minRecord);

  // The head with body size 0; SetMsgSize fills it in once the body is there.
  static void AddProtoHead(unsigned magic, unsigned version, CReallocBuffer* buf);
  static void SetMsgSize(CReallocBuffer* buf);
  // True with the body size when magic and version match and the size is
  // within kMaxProtoBodySize.
  static bool ParseProtoHead_GetMsgSize(unsigned magic, unsigned version, const unsigned char* head, int* size);

  static void SetSvcRes(unsigned magic, unsigned version, const SVC_RES* res, CReallocBuffer* buf);
  static void GetSvcRes(Bytes body, SVC_RES* res);
};

// This product's messages. Setters build one complete message each (head,
// request code, sub-code, fields, body size). Decoders take the bytes from
// where their input begins (see each) to the end of the body.
class CZlvProtoMnpl {
 public:
  using Bytes = CInternalAppProto::Bytes;

  static void AddZlvProtoHead(CReallocBuffer* buf);
  static bool ParseZlvProtoHead_GetMsgSize(const unsigned char* head, int* size);

  // Requests.
  static void SetSvcTunn(const SVC_TUNN* tunn, bool acknowledged, CReallocBuffer* buf);
  static void SetSvcStat(int sub, const CReallocBuffer* payload, CReallocBuffer* buf);
  static void SetSvcCfgDisabled(const SVC_CFG_DISABLED* cfg, CReallocBuffer* buf);
  static void SetSvcCfgMiscVars(const SVC_CFG_MISC_VARS* cfg, CReallocBuffer* buf);
  static void SetSvcCfgPrefs(const SVC_CFG_PREFS* cfg, CReallocBuffer* buf);
  static void SetScheduleDisconnect(const unsigned char serverHash[16], const unsigned char viaHash[16],
                                    CReallocBuffer* buf);
  static void SetResetLog(CReallocBuffer* buf);
  static void SetResetCounts(CReallocBuffer* buf);
  static void SetSvcExplain(const SVC_EXPLAIN_REQ* req, CReallocBuffer* buf);

  // Answers.
  static void SetSvcAddr(const SVC_ADDR* addr, CReallocBuffer* buf);
  static void SetSvcRes(const SVC_RES* res, CReallocBuffer* buf);
  static void SetStatCounts(const SVC_STAT_COUNTS* counts, CReallocBuffer* buf);
  static void SetStatConnections(const std::vector<SVC_STAT_CONNECTION>* list, CReallocBuffer* buf);
  static void SetStatSshTunnels(const std::vector<SVC_STAT_SSH_TUNNEL>* list, CReallocBuffer* buf);
  static void SetStatLogEntries(const std::vector<SVC_STAT_LOG_ENTRY>* list, CReallocBuffer* buf);
  static void SetExplain(const SVC_EXPLAIN* e, CReallocBuffer* buf);

  // Pieces shared by the messages.
  static void AddUniHostName(const UNI_HOSTNAME* h, CReallocBuffer* buf);
  static void GetUniHostName(Bytes data, int* pos, UNI_HOSTNAME* h);
  static void AddSshKeyBlob(const SSH_KEY_BLOB* k, CReallocBuffer* buf);
  static void GetSshKeyBlob(Bytes data, int* pos, SSH_KEY_BLOB* k);
  static void AddProxyServers(const CProxyServers* list, CReallocBuffer* buf);
  static void GetProxyServers(Bytes data, int* pos, CProxyServers* list);
  static void AddStatConnection(const SVC_STAT_CONNECTION* c, CReallocBuffer* buf);
  static void GetStatConnection(Bytes data, int* pos, SVC_STAT_CONNECTION* c);
  static void AddStatSshTunnel(const SVC_STAT_SSH_TUNNEL* t, CReallocBuffer* buf);
  static void GetStatSshTunnel(Bytes data, int* pos, SVC_STAT_SSH_TUNNEL* t);
  static void AddStatLogEntry(const SVC_STAT_LOG_ENTRY* e, CReallocBuffer* buf);
  static void GetStatLogEntry(Bytes data, int* pos, SVC_STAT_LOG_ENTRY* e);
  static void AddMiscVars(const SMiscVars* v, CReallocBuffer* buf);
  static void GetMiscVars(Bytes data, int* pos, SMiscVars* v);

  // After the request code.
  static void GetSvcTunn(Bytes data, SVC_TUNN* tunn);
  // After the request code; the payload is everything after the sub-code.
  static void GetSvcStat(Bytes data, int* sub, CReallocBuffer* payload);
  // After the sub-code.
  static void GetSvcCfgDisabled(Bytes data, SVC_CFG_DISABLED* cfg);
  static void GetSvcCfgMiscVars(Bytes data, SVC_CFG_MISC_VARS* cfg);
  static void GetSvcCfgPrefs(Bytes data, SVC_CFG_PREFS* cfg);
  static void GetScheduleDisconnect(Bytes data, unsigned char serverHash[16], unsigned char viaHash[16]);
  // The payload of an explain request; texts beyond their bounds throw.
  static void GetSvcExplain(Bytes data, SVC_EXPLAIN_REQ* req);
  // From the first byte of the body.
  static void GetSvcAddr(Bytes data, SVC_ADDR* addr);
  static void GetSvcRes(Bytes data, SVC_RES* res);
  static void GetStatCounts(Bytes data, SVC_STAT_COUNTS* counts);
  static void GetStatConnections(Bytes data, std::vector<SVC_STAT_CONNECTION>* list);
  static void GetStatSshTunnels(Bytes data, std::vector<SVC_STAT_SSH_TUNNEL>* list);
  static void GetStatLogEntries(Bytes data, std::vector<SVC_STAT_LOG_ENTRY>* list);
  static void GetExplain(Bytes data, SVC_EXPLAIN* e);
};
