#include "control/proto.h"

#include <climits>
#include <cstring>
#include <new>

namespace {

using Bytes = CInternalAppProto::Bytes;
using P = CInternalAppProto;

[[noreturn]] void Violation() { throw kProtoViolation; }

// Smallest encodings of the records that lists carry, so that a count can be
// checked against the bytes left before anything is allocated for it.
constexpr int kMinKeyBlob = 4 + 4 + 4 + 1 + 4;
constexpr int kMinProxyServer = 4 + 4 + 4 + 4 + 4 + 4 + 1 + 4 + 1 + kMinKeyBlob + kMinKeyBlob + 4 + 1;
constexpr int kMinConnection = 4 + 8 + 4 + 4 + 4 + 4 + 8 + 8;
constexpr int kMinSshTunnel = 4 + 8 + 4 + 4 + 4 + 4 + 8 + 8 + 1 + 16 + 16;
constexpr int kMinLogEntry = 4 + 8 + 4 + 4 + 4 + 4 + 4;

unsigned char* Grow(CReallocBuffer* buf, int n) {
  if (n < 0 || buf->len > INT_MAX - n) throw std::bad_alloc();
  int at = buf->len;
  return buf->GetBuffer(at + n) + at;
}

// Where a field of `len` bytes at `*pos` starts; throws unless it ends inside `data`.
const unsigned char* Take(Bytes data, int* pos, int len) {
  if (len < 0 || *pos < 0 || static_cast<size_t>(*pos) > data.size() ||
      static_cast<size_t>(len) > data.size() - static_cast<size_t>(*pos))
    Violation();
  const unsigned char* p = data.data() + *pos;
  *pos += len;
  return p;
}

// A dword count of bytes that must fit in what is left.
int GetLength(Bytes data, int* pos) {
  uint32_t n = P::GetDword(data, pos);
  if (n > static_cast<uint32_t>(INT_MAX)) Violation();
  return static_cast<int>(n);
}

uint32_t GetPort(Bytes data, int* pos) {
  uint32_t port = P::GetDword(data, pos);
  if (port > 65535) Violation();
  return port;
}

void AddHash(const unsigned char h[16], CReallocBuffer* buf) { P::AddBytes(h, 16, buf); }

// Starts a message: head, request code and (when not negative) sub-code.
void Begin(CReallocBuffer* buf, uint32_t code, int sub = -1) {
  CZlvProtoMnpl::AddZlvProtoHead(buf);
  P::AddDword(code, buf);
  if (sub >= 0) P::AddDword(static_cast<uint32_t>(sub), buf);
}

}  // namespace

// ---- primitives ----

void CInternalAppProto::AddBytes(const void* data, int len, CReallocBuffer* buf) {
  if (len <= 0) return;
  std::memcpy(Grow(buf, len), data, static_cast<size_t>(len));
}

void CInternalAppProto::AddByte(unsigned char v, CReallocBuffer* buf) { *Grow(buf, 1) = v; }

void CInternalAppProto::AddWord(uint16_t v, CReallocBuffer* buf) {
  unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  AddBytes(b, 2, buf);
}

void CInternalAppProto::AddDword(uint32_t v, CReallocBuffer* buf) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  AddBytes(b, 4, buf);
}

void CInternalAppProto::AddInt64(int64_t v, CReallocBuffer* buf) {
  uint64_t u = static_cast<uint64_t>(v);
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
  AddBytes(b, 8, buf);
}

void CInternalAppProto::AddStr(const std::string* s, CReallocBuffer* buf) {
  if (s->size() > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
  AddDword(static_cast<uint32_t>(s->size()), buf);
  AddBytes(s->data(), static_cast<int>(s->size()), buf);
}

void CInternalAppProto::AddRb(const CReallocBuffer* rb, CReallocBuffer* buf) {
  int n = rb->data != nullptr ? rb->len : 0;
  AddDword(static_cast<uint32_t>(n), buf);
  AddBytes(rb->data, n, buf);
}

void CInternalAppProto::AddIpAddr(const IP_ADDR* ip, CReallocBuffer* buf) {
  AddByte(ip->is_v4 ? 1 : 0, buf);
  if (ip->is_v4) {
    AddDword(ip->v4(), buf);
    return;
  }
  AddBytes(ip->addr, 16, buf);
  AddDword(ip->scope_id, buf);
}

void CInternalAppProto::AddTcpAddr(const TCP_ADDR* addr, CReallocBuffer* buf) {
  AddIpAddr(&addr->ip, buf);
  AddDword(addr->port, buf);
}

void CInternalAppProto::GetBytes(Bytes data, int* pos, int len, void* out) {
  const unsigned char* p = Take(data, pos, len);
  if (len > 0) std::memcpy(out, p, static_cast<size_t>(len));
}

unsigned char CInternalAppProto::GetByte(Bytes data, int* pos) { return *Take(data, pos, 1); }

uint16_t CInternalAppProto::GetWord(Bytes data, int* pos) {
  const unsigned char* p = Take(data, pos, 2);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t CInternalAppProto::GetDword(Bytes data, int* pos) {
  const unsigned char* p = Take(data, pos, 4);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int64_t CInternalAppProto::GetInt64(Bytes data, int* pos) {
  const unsigned char* p = Take(data, pos, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

void CInternalAppProto::GetStr(Bytes data, int* pos, std::string* out) {
  int n = GetLength(data, pos);
  const unsigned char* p = Take(data, pos, n);
  out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

void CInternalAppProto::GetRb(Bytes data, int* pos, CReallocBuffer* out) {
  int n = GetLength(data, pos);
  const unsigned char* p = Take(data, pos, n);
  if (n == 0) {
    out->ReleaseBuffer();
    return;
  }
  std::memcpy(out->GetBuffer(n), p, static_cast<size_t>(n));
}

void CInternalAppProto::GetIpAddr(Bytes data, int* pos, IP_ADDR* out) {
  if (GetByte(data, pos) != 0) {
    out->SetV4(GetDword(data, pos));
    return;
  }
  unsigned char a[16];
  GetBytes(data, pos, 16, a);
  uint32_t scope = GetDword(data, pos);
  out->SetV6(a, scope);
}

void CInternalAppProto::GetTcpAddr(Bytes data, int* pos, TCP_ADDR* out) {
  GetIpAddr(data, pos, &out->ip);
  out->port = static_cast<uint16_t>(GetPort(data, pos));
}

int CInternalAppProto::GetCount(Bytes data, int* pos, int minRecord) {
  int32_t n = static_cast<int32_t>(GetDword(data, pos));
  if (n <= 0) return 0;
  size_t left = data.size() - static_cast<size_t>(*pos);
  if (static_cast<size_t>(n) > left / static_cast<size_t>(minRecord)) Violation();
  return n;
}

void CInternalAppProto::AddProtoHead(unsigned magic, unsigned version, CReallocBuffer* buf) {
  AddDword(magic, buf);
  AddDword(version, buf);
  AddDword(0, buf);
}

void CInternalAppProto::SetMsgSize(CReallocBuffer* buf) {
  uint32_t size = static_cast<uint32_t>(buf->len - kProtoHeadSize);
  for (int i = 0; i < 4; ++i) buf->data[8 + i] = static_cast<unsigned char>(size >> (8 * i));
}

bool CInternalAppProto::ParseProtoHead_GetMsgSize(unsigned magic, unsigned version, const unsigned char* head,
                                                  int* size) {
  Bytes h(head, kProtoHeadSize);
  int pos = 0;
  if (GetDword(h, &pos) != magic || GetDword(h, &pos) != version) return false;
  uint32_t n = GetDword(h, &pos);
  if (n > static_cast<uint32_t>(kMaxProtoBodySize)) return false;
  *size = static_cast<int>(n);
  return true;
}

void CInternalAppProto::SetSvcRes(unsigned magic, unsigned version, const SVC_RES* res, CReallocBuffer* buf) {
  AddProtoHead(magic, version, buf);
  AddDword(res->ok, buf);
  AddStr(&res->text, buf);
  AddRb(&res->data, buf);
  SetMsgSize(buf);
}

void CInternalAppProto::GetSvcRes(Bytes body, SVC_RES* res) {
  int pos = 0;
  res->ok = GetDword(body, &pos);
  GetStr(body, &pos, &res->text);
  GetRb(body, &pos, &res->data);
}

// ---- the product's messages ----

void CZlvProtoMnpl::AddZlvProtoHead(CReallocBuffer* buf) { P::AddProtoHead(kZlvProtoMagic, kZlvProtoVersion, buf); }

bool CZlvProtoMnpl::ParseZlvProtoHead_GetMsgSize(const unsigned char* head, int* size) {
  return P::ParseProtoHead_GetMsgSize(kZlvProtoMagic, kZlvProtoVersion, head, size);
}

void CZlvProtoMnpl::AddUniHostName(const UNI_HOSTNAME* h, CReallocBuffer* buf) {
  P::AddDword(h->type, buf);
  switch (h->type) {
    case UNI_HOSTNAME::kName:
      P::AddStr(&h->hostname, buf);
      break;
    case UNI_HOSTNAME::kIpv4:
      P::AddDword(h->ipv4, buf);
      break;
    case UNI_HOSTNAME::kIpv6:
      P::AddBytes(h->ipv6, 16, buf);
      P::AddDword(h->scope_id, buf);
      break;
    default:
      break;
  }
}

void CZlvProtoMnpl::GetUniHostName(Bytes data, int* pos, UNI_HOSTNAME* h) {
  *h = UNI_HOSTNAME();
  h->type = P::GetDword(data, pos);
  switch (h->type) {
    case UNI_HOSTNAME::kEmpty:
      break;
    case UNI_HOSTNAME::kName:
      P::GetStr(data, pos, &h->hostname);
      break;
    case UNI_HOSTNAME::kIpv4:
      h->ipv4 = P::GetDword(data, pos);
      break;
    case UNI_HOSTNAME::kIpv6:
      P::GetBytes(data, pos, 16, h->ipv6);
      h->scope_id = P::GetDword(data, pos);
      break;
    default:
      Violation();
  }
}

void CZlvProtoMnpl::AddSshKeyBlob(const SSH_KEY_BLOB* k, CReallocBuffer* buf) {
  P::AddDword(k->type, buf);
  P::AddRb(&k->public_blob, buf);
  P::AddRb(&k->private_blob, buf);
  P::AddByte(k->private_encrypted ? 1 : 0, buf);
  P::AddRb(&k->aux_blob, buf);
}

void CZlvProtoMnpl::GetSshKeyBlob(Bytes data, int* pos, SSH_KEY_BLOB* k) {
  k->type = P::GetDword(data, pos);
  P::GetRb(data, pos, &k->public_blob);
  P::GetRb(data, pos, &k->private_blob);
  k->private_encrypted = P::GetByte(data, pos) != 0;
  P::GetRb(data, pos, &k->aux_blob);
}

void CZlvProtoMnpl::AddProxyServers(const CProxyServers* list, CReallocBuffer* buf) {
  P::AddDword(static_cast<uint32_t>(list->size()), buf);
  for (const auto& p : *list) {
    P::AddStr(&p->name, buf);
    P::AddDword(p->type, buf);
    P::AddStr(&p->host, buf);
    P::AddDword(p->port, buf);
    P::AddDword(static_cast<uint32_t>(p->auth_methods.size()), buf);
    for (uint32_t m : p->auth_methods) P::AddDword(m, buf);
    P::AddStr(&p->username, buf);
    P::AddByte(p->socks4_user_set ? 1 : 0, buf);
    P::AddStr(&p->password, buf);
    P::AddByte(p->password_encrypted ? 1 : 0, buf);
    AddSshKeyBlob(&p->key, buf);
    AddSshKeyBlob(&p->host_key, buf);
    P::AddStr(&p->preferred_cipher, buf);
    P::AddByte(p->enable_compression ? 1 : 0, buf);
  }
}

void CZlvProtoMnpl::GetProxyServers(Bytes data, int* pos, CProxyServers* list) {
  list->clear();
  int n = P::GetCount(data, pos, kMinProxyServer);
  for (int i = 0; i < n; ++i) {
    PROXY_SERVER* p = list->AddNew();
    P::GetStr(data, pos, &p->name);
    p->type = P::GetDword(data, pos);
    P::GetStr(data, pos, &p->host);
    p->port = P::GetDword(data, pos);
    int methods = P::GetCount(data, pos, 4);
    for (int m = 0; m < methods; ++m) p->auth_methods.push_back(P::GetDword(data, pos));
    P::GetStr(data, pos, &p->username);
    p->socks4_user_set = P::GetByte(data, pos) != 0;
    P::GetStr(data, pos, &p->password);
    p->password_encrypted = P::GetByte(data, pos) != 0;
    GetSshKeyBlob(data, pos, &p->key);
    GetSshKeyBlob(data, pos, &p->host_key);
    P::GetStr(data, pos, &p->preferred_cipher);
    p->enable_compression = P::GetByte(data, pos) != 0;
  }
}

void CZlvProtoMnpl::AddStatConnection(const SVC_STAT_CONNECTION* c, CReallocBuffer* buf) {
  P::AddDword(c->id, buf);
  P::AddInt64(c->start_time, buf);
  P::AddStr(&c->app_path, buf);
  P::AddStr(&c->route_name, buf);
  P::AddStr(&c->target, buf);
  P::AddDword(c->port, buf);
  P::AddInt64(c->sent, buf);
  P::AddInt64(c->received, buf);
}

void CZlvProtoMnpl::GetStatConnection(Bytes data, int* pos, SVC_STAT_CONNECTION* c) {
  c->id = P::GetDword(data, pos);
  c->start_time = P::GetInt64(data, pos);
  P::GetStr(data, pos, &c->app_path);
  P::GetStr(data, pos, &c->route_name);
  P::GetStr(data, pos, &c->target);
  c->port = P::GetDword(data, pos);
  c->sent = P::GetInt64(data, pos);
  c->received = P::GetInt64(data, pos);
}

void CZlvProtoMnpl::AddStatSshTunnel(const SVC_STAT_SSH_TUNNEL* t, CReallocBuffer* buf) {
  P::AddDword(t->id, buf);
  P::AddInt64(t->start_time, buf);
  P::AddStr(&t->proxy_name, buf);
  P::AddDword(static_cast<uint32_t>(t->via_names.size()), buf);
  for (const std::string& v : t->via_names) P::AddStr(&v, buf);
  P::AddStr(&t->encryption, buf);
  P::AddDword(t->channels, buf);
  P::AddInt64(t->sent, buf);
  P::AddInt64(t->received, buf);
  P::AddByte(t->disconnect_scheduled ? 1 : 0, buf);
  AddHash(t->server_hash, buf);
  AddHash(t->via_hash, buf);
}

void CZlvProtoMnpl::GetStatSshTunnel(Bytes data, int* pos, SVC_STAT_SSH_TUNNEL* t) {
  t->id = P::GetDword(data, pos);
  t->start_time = P::GetInt64(data, pos);
  P::GetStr(data, pos, &t->proxy_name);
  int n = P::GetCount(data, pos, 4);
  t->via_names.clear();
  for (int i = 0; i < n; ++i) P::GetStr(data, pos, &t->via_names.emplace_back());
  P::GetStr(data, pos, &t->encryption);
  t->channels = P::GetDword(data, pos);
  t->sent = P::GetInt64(data, pos);
  t->received = P::GetInt64(data, pos);
  t->disconnect_scheduled = P::GetByte(data, pos) != 0;
  P::GetBytes(data, pos, 16, t->server_hash);
  P::GetBytes(data, pos, 16, t->via_hash);
}

void CZlvProtoMnpl::AddStatLogEntry(const SVC_STAT_LOG_ENTRY* e, CReallocBuffer* buf) {
  P::AddDword(e->id, buf);
  P::AddInt64(e->time, buf);
  P::AddStr(&e->app_path, buf);
  P::AddStr(&e->route_name, buf);
  P::AddStr(&e->target, buf);
  P::AddDword(e->port, buf);
  P::AddDword(static_cast<uint32_t>(e->error), buf);
}

void CZlvProtoMnpl::GetStatLogEntry(Bytes data, int* pos, SVC_STAT_LOG_ENTRY* e) {
  e->id = P::GetDword(data, pos);
  e->time = P::GetInt64(data, pos);
  P::GetStr(data, pos, &e->app_path);
  P::GetStr(data, pos, &e->route_name);
  P::GetStr(data, pos, &e->target);
  e->port = P::GetDword(data, pos);
  e->error = static_cast<int32_t>(P::GetDword(data, pos));
}

void CZlvProtoMnpl::AddMiscVars(const SMiscVars* v, CReallocBuffer* buf) {
  P::AddByte(v->update_notifications ? 1 : 0, buf);
  P::AddByte(v->error_log ? 1 : 0, buf);
  P::AddByte(v->admin_check ? 1 : 0, buf);
  P::AddByte(v->disable_nagle ? 1 : 0, buf);
}

void CZlvProtoMnpl::GetMiscVars(Bytes data, int* pos, SMiscVars* v) {
  v->update_notifications = P::GetByte(data, pos) != 0;
  v->error_log = P::GetByte(data, pos) != 0;
  v->admin_check = P::GetByte(data, pos) != 0;
  v->disable_nagle = P::GetByte(data, pos) != 0;
}

// ---- requests ----

void CZlvProtoMnpl::SetSvcTunn(const SVC_TUNN* t, bool acknowledged, CReallocBuffer* buf) {
  Begin(buf, acknowledged ? kReqTunnelAck : kReqTunnel);
  P::AddDword(t->flags, buf);
  P::AddStr(&t->app_path, buf);
  AddUniHostName(&t->target, buf);
  P::AddDword(t->port, buf);
  P::AddStr(&t->route_name, buf);
  AddProxyServers(&t->proxies, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetSvcStat(int sub, const CReallocBuffer* payload, CReallocBuffer* buf) {
  Begin(buf, kReqStat, sub);
  if (payload != nullptr) P::AddBytes(payload->data, payload->len, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetSvcCfgDisabled(const SVC_CFG_DISABLED* cfg, CReallocBuffer* buf) {
  Begin(buf, kReqCfg, kCfgDisabled);
  P::AddByte(cfg->disabled ? 1 : 0, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetSvcCfgMiscVars(const SVC_CFG_MISC_VARS* cfg, CReallocBuffer* buf) {
  Begin(buf, kReqCfg, kCfgMiscVars);
  AddMiscVars(&cfg->vars, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetSvcCfgPrefs(const SVC_CFG_PREFS* cfg, CReallocBuffer* buf) {
  Begin(buf, kReqCfg, kCfgPrefs);
  P::AddStr(&cfg->path, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetScheduleDisconnect(const unsigned char serverHash[16], const unsigned char viaHash[16],
                                          CReallocBuffer* buf) {
  Begin(buf, kReqCommand, kCmdScheduleDisconnect);
  AddHash(serverHash, buf);
  AddHash(viaHash, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetResetLog(CReallocBuffer* buf) {
  Begin(buf, kReqCommand, kCmdResetLog);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetResetCounts(CReallocBuffer* buf) {
  Begin(buf, kReqCommand, kCmdResetCounts);
  P::SetMsgSize(buf);
}

// ---- answers ----

void CZlvProtoMnpl::SetSvcAddr(const SVC_ADDR* addr, CReallocBuffer* buf) {
  AddZlvProtoHead(buf);
  P::AddTcpAddr(&addr->addr, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetSvcRes(const SVC_RES* res, CReallocBuffer* buf) {
  P::SetSvcRes(kZlvProtoMagic, kZlvProtoVersion, res, buf);
}

void CZlvProtoMnpl::SetStatCounts(const SVC_STAT_COUNTS* c, CReallocBuffer* buf) {
  AddZlvProtoHead(buf);
  P::AddDword(c->connections, buf);
  P::AddInt64(c->sent, buf);
  P::AddInt64(c->received, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetStatConnections(const std::vector<SVC_STAT_CONNECTION>* list, CReallocBuffer* buf) {
  AddZlvProtoHead(buf);
  P::AddDword(static_cast<uint32_t>(list->size()), buf);
  for (const auto& c : *list) AddStatConnection(&c, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetStatSshTunnels(const std::vector<SVC_STAT_SSH_TUNNEL>* list, CReallocBuffer* buf) {
  AddZlvProtoHead(buf);
  P::AddDword(static_cast<uint32_t>(list->size()), buf);
  for (const auto& t : *list) AddStatSshTunnel(&t, buf);
  P::SetMsgSize(buf);
}

void CZlvProtoMnpl::SetStatLogEntries(const std::vector<SVC_STAT_LOG_ENTRY>* list, CReallocBuffer* buf) {
  AddZlvProtoHead(buf);
  P::AddDword(static_cast<uint32_t>(list->size()), buf);
  for (const auto& e : *list) AddStatLogEntry(&e, buf);
  P::SetMsgSize(buf);
}

// ---- decoders ----

void CZlvProtoMnpl::GetSvcTunn(Bytes data, SVC_TUNN* t) {
  int pos = 0;
  t->flags = P::GetDword(data, &pos);
  P::GetStr(data, &pos, &t->app_path);
  GetUniHostName(data, &pos, &t->target);
  t->port = P::GetDword(data, &pos);
  P::GetStr(data, &pos, &t->route_name);
  GetProxyServers(data, &pos, &t->proxies);
}

void CZlvProtoMnpl::GetSvcStat(Bytes data, int* sub, CReallocBuffer* payload) {
  int pos = 0;
  *sub = static_cast<int>(P::GetDword(data, &pos));
  payload->ReleaseBuffer();
  P::AddBytes(data.data() + pos, static_cast<int>(data.size()) - pos, payload);
}

void CZlvProtoMnpl::GetSvcCfgDisabled(Bytes data, SVC_CFG_DISABLED* cfg) {
  int pos = 0;
  cfg->disabled = P::GetByte(data, &pos) != 0;
}

void CZlvProtoMnpl::GetSvcCfgMiscVars(Bytes data, SVC_CFG_MISC_VARS* cfg) {
  int pos = 0;
  GetMiscVars(data, &pos, &cfg->vars);
}

void CZlvProtoMnpl::GetSvcCfgPrefs(Bytes data, SVC_CFG_PREFS* cfg) {
  int pos = 0;
  P::GetStr(data, &pos, &cfg->path);
}

void CZlvProtoMnpl::GetScheduleDisconnect(Bytes data, unsigned char serverHash[16], unsigned char viaHash[16]) {
  int pos = 0;
  P::GetBytes(data, &pos, 16, serverHash);
  P::GetBytes(data, &pos, 16, viaHash);
}

void CZlvProtoMnpl::GetSvcAddr(Bytes data, SVC_ADDR* addr) {
  int pos = 0;
  P::GetTcpAddr(data, &pos, &addr->addr);
}

void CZlvProtoMnpl::GetSvcRes(Bytes data, SVC_RES* res) { P::GetSvcRes(data, res); }

void CZlvProtoMnpl::GetStatCounts(Bytes data, SVC_STAT_COUNTS* c) {
  int pos = 0;
  c->connections = P::GetDword(data, &pos);
  c->sent = P::GetInt64(data, &pos);
  c->received = P::GetInt64(data, &pos);
}

void CZlvProtoMnpl::GetStatConnections(Bytes data, std::vector<SVC_STAT_CONNECTION>* list) {
  int pos = 0;
  int n = P::GetCount(data, &pos, kMinConnection);
  for (int i = 0; i < n; ++i) GetStatConnection(data, &pos, &list->emplace_back());
}

void CZlvProtoMnpl::GetStatSshTunnels(Bytes data, std::vector<SVC_STAT_SSH_TUNNEL>* list) {
  int pos = 0;
  int n = P::GetCount(data, &pos, kMinSshTunnel);
  for (int i = 0; i < n; ++i) GetStatSshTunnel(data, &pos, &list->emplace_back());
}

void CZlvProtoMnpl::GetStatLogEntries(Bytes data, std::vector<SVC_STAT_LOG_ENTRY>* list) {
  int pos = 0;
  int n = P::GetCount(data, &pos, kMinLogEntry);
  for (int i = 0; i < n; ++i) GetStatLogEntry(data, &pos, &list->emplace_back());
}
