#include "control/requests.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "control/flow_explainer.h"
#include "control/log.h"
#include "control/server.h"
#include "control/stat_mon.h"
#include "foundation/common.h"
#include "foundation/counted_ref.h"
#include "foundation/prefs.h"
#include "platform/open_file.h"
#include "platform/peer_info.h"
#include "ruleset/rset_ref.h"
#include "ssh/ssh_sess.h"

namespace {

constexpr int kPeerUnknown = 1000;
constexpr int kLookupFailed = 1001;
constexpr int kAccessDenied = 1002;

// Every answer that a refused peer gets.
std::string SessionErrorText(int code) { return CSessionError(code).ErrorMessage(nullptr); }

}  // namespace

bool CAdminCheck::IsUserAdmin(unsigned uid, unsigned gid) {
  unsigned admin = 0;
  bool exists = false;
  if (!zlv::platform::AdminGroupId(&admin, &exists)) throw kLookupFailed;
  if (!exists) return false;
  if (gid == admin) return true;

  std::vector<char> buf(16384);
  passwd pw{};
  passwd* user = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &user)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || user == nullptr) throw kLookupFailed;
  if (user->pw_gid == admin) return true;
  std::string name = user->pw_name;

  group gr{};
  group* g = nullptr;
  while ((rc = ::getgrgid_r(admin, &gr, buf.data(), buf.size(), &g)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || g == nullptr) throw kLookupFailed;
  for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m)
    if (name == *m) return true;
  return false;
}

bool CAdminCheck::IsAdminOrRoot(int fd) {
  unsigned uid = 0, gid = 0;
  if (!zlv::platform::UnixPeerIds(fd, &uid, &gid)) throw kPeerUnknown;
  if (uid == 0) return true;
  return IsUserAdmin(uid, gid);
}

// ---- statistics ----

void CAdminRequests::StatLoop(CReallocBuffer body) {
  for (;;) {
    Bytes b(body.data, static_cast<size_t>(body.len));
    int pos = 0;
    if (CInternalAppProto::GetDword(b, &pos) != kReqStat) throw kProtoViolation;
    AnswerStat(b.subspan(4));
    channel_->ReadMessage(&body);
  }
}

namespace {

using Bytes = CAdminRequests::Bytes;

std::atomic<CFlowExplainer*> flow_explainer{nullptr};

void StatCounts(Bytes, CSocketCancelDeque*, CReallocBuffer* msg) {
  SVC_STAT_COUNTS c;
  c.connections = static_cast<uint32_t>(CSession::conn_count.load());
  c.sent = CSession::sent_count.load();
  c.received = CSession::recvd_count.load();
  CZlvProtoMnpl::SetStatCounts(&c, msg);
}

void StatConnections(Bytes, CSocketCancelDeque*, CReallocBuffer* msg) {
  std::vector<SVC_STAT_CONNECTION> list;
  CSession::GetStatConnections(&list);
  CZlvProtoMnpl::SetStatConnections(&list, msg);
}

void StatSshTunnels(Bytes, CSocketCancelDeque*, CReallocBuffer* msg) {
  std::vector<SVC_STAT_SSH_TUNNEL> list;
  CSshSess::GetStatSshTunnels(&list);
  CZlvProtoMnpl::SetStatSshTunnels(&list, msg);
}

// An empty payload asks for the whole log; otherwise it names the newest
// entry the peer has (identifier and time).
void StatLog(Bytes payload, CSocketCancelDeque*, CReallocBuffer* msg) {
  std::vector<SVC_STAT_LOG_ENTRY> list;
  bool newerOnly = !payload.empty();
  uint32_t id = 0;
  long long time = 0;
  if (newerOnly) {
    int pos = 0;
    id = CInternalAppProto::GetDword(payload, &pos);
    time = CInternalAppProto::GetInt64(payload, &pos);
  }
  CLog::GetStatLogEntries(newerOnly, id, time, &list);
  CZlvProtoMnpl::SetStatLogEntries(&list, msg);
}

// Which rule decides a connection: read-only, so open to everyone like the
// other statistics.
void StatExplain(Bytes payload, CSocketCancelDeque* cancel, CReallocBuffer* msg) {
  SVC_EXPLAIN_REQ req;
  CZlvProtoMnpl::GetSvcExplain(payload, &req);
  SVC_EXPLAIN answer;
  if (CFlowExplainer* e = flow_explainer.load()) {
    e->Explain(req, cancel, &answer);
  } else {
    answer.ok = 0;
    answer.text = "This service does not explain its decisions.";
  }
  CZlvProtoMnpl::SetExplain(&answer, msg);
}

struct SStatRow {
  int sub;
  void (*answer)(Bytes payload, CSocketCancelDeque* cancel, CReallocBuffer* msg);
};

constexpr SStatRow kStatRows[] = {
    {kStatCounts, StatCounts},
    {kStatConnections, StatConnections},
    {kStatSshTunnels, StatSshTunnels},
    {kStatLog, StatLog},
    {kStatExplain, StatExplain},
};

}  // namespace

void SetFlowExplainer(CFlowExplainer* explainer) { flow_explainer.store(explainer); }
CFlowExplainer* GetFlowExplainer() { return flow_explainer.load(); }

void CAdminRequests::AnswerStat(Bytes request) {
  int sub = 0;
  CReallocBuffer payload;
  CZlvProtoMnpl::GetSvcStat(request, &sub, &payload);
  for (const SStatRow& row : kStatRows) {
    if (row.sub != sub) continue;
    CReallocBuffer msg;
    row.answer(Bytes(payload.data, static_cast<size_t>(payload.len)), cancel_, &msg);
    channel_->Send(msg);
    return;
  }
  throw kProtoViolation;
}

// ---- configuration ----

void CAdminRequests::CfgLoop(CReallocBuffer body) {
  // The peer is checked once, on the first request; the outcome holds for
  // the whole connection.
  int refusal = 0;
  if (CSession::admin_check) {
    try {
      if (!CAdminCheck::IsAdminOrRoot(channel_->Socket()->sock)) refusal = kAccessDenied;
    } catch (int code) {
      refusal = code;
    }
  }
  for (;;) {
    Bytes b(body.data, static_cast<size_t>(body.len));
    int pos = 0;
    uint32_t code = CInternalAppProto::GetDword(b, &pos);
    if (code != kReqCfg && code != kReqCommand) throw kProtoViolation;
    SVC_RES res;
    if (refusal != 0) {
      res.ok = 0;
      res.text = SessionErrorText(refusal);
    } else {
      res = PerformCfg(b);
    }
    CReallocBuffer msg;
    CZlvProtoMnpl::SetSvcRes(&res, &msg);
    channel_->Send(msg);
    channel_->ReadMessage(&body);
  }
}

namespace {

constexpr char kNotSaved[] = "The setting could not be saved.";
constexpr char kNotOwnFile[] = "The rule set file must be a regular file owned by you or by root.";

// Serialises the configuration requests that store preferences, so that the
// stored switches and their run-time copies end up alike. The stores wait
// for the preferences file lock (a bounded wait) under this mutex, never
// under sockets_lock, which every flow and session needs.
std::mutex cfg_mutex;

void Fail(SVC_RES* res, const std::string& text) {
  res->ok = 0;
  res->text = text;
}

void CfgDisabled(Bytes args, uid_t, SVC_RES* res) {
  SVC_CFG_DISABLED cfg;
  CZlvProtoMnpl::GetSvcCfgDisabled(args, &cfg);
  std::lock_guard<std::mutex> c(cfg_mutex);
  if (!CZlvPrefMnpl::SetDisabled(cfg.disabled)) Fail(res, kNotSaved);
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (stat_mon != nullptr) stat_mon->UpdateStats(false);
}

void CfgMiscVars(Bytes args, uid_t, SVC_RES* res) {
  SVC_CFG_MISC_VARS cfg;
  CZlvProtoMnpl::GetSvcCfgMiscVars(args, &cfg);
  std::lock_guard<std::mutex> c(cfg_mutex);
  if (!CZlvPrefMnpl::SetMiscVars(&cfg.vars)) Fail(res, kNotSaved);
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  CLog::enabled = cfg.vars.error_log;
  CSession::admin_check = cfg.vars.admin_check;
  CBaseProvidProxyConnSocket::disable_nagle = cfg.vars.disable_nagle;
}

// Opens the rule set file a client names. The service is root and the path
// is the client's: no link is followed at its end, a FIFO or device cannot
// hold the session, and only a regular file of the requesting user or of
// root is taken. -1 with the reason in `errText`.
int OpenClientFile(const std::string& path, uid_t peerUid, std::string* errText) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *errText = CCommon::FormatMessage(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != peerUid && st.st_uid != 0)) {
    ::close(fd);
    *errText = kNotOwnFile;
    return -1;
  }
  return fd;
}

void CfgPrefs(Bytes args, uid_t peerUid, SVC_RES* res) {
  SVC_CFG_PREFS cfg;
  CZlvProtoMnpl::GetSvcCfgPrefs(args, &cfg);
  std::string errText;
  int fd = OpenClientFile(cfg.path, peerUid, &errText);
  if (fd < 0) {
    Fail(res, errText);
    return;
  }
  int keyState = 0;
  // Loaded without the lock, so that flows never wait for a slow file; read
  // through the descriptor checked above, whatever the path names by now.
  std::unique_ptr<CRset> rset =
      CRsetMnpl::LoadRuleset(zlv::platform::OpenFilePath(fd).c_str(), true, ckey, errText, &keyState);
  ::close(fd);
  if (!rset) {
    Fail(res, errText);
    return;
  }
  std::lock_guard<CRecursiveMutex> g(sockets_lock);
  if (!CRsetMnpl::SaveRuleset(rset.get(), ckey, errText)) {
    Fail(res, errText);
    return;
  }
  ssh_servers.FromRset(rset.get());
  CSshSess::OnRsetModified();
  CRsetRef::SetUptodate(rset.release());
}

void CmdScheduleDisconnect(Bytes args, uid_t, SVC_RES*) {
  unsigned char serverHash[16], viaHash[16];
  CZlvProtoMnpl::GetScheduleDisconnect(args, serverHash, viaHash);
  CSshSess::ScheduleDisconnect(serverHash, viaHash);
}

void CmdResetLog(Bytes, uid_t, SVC_RES*) { CLog::Clear(); }

void CmdResetCounts(Bytes, uid_t, SVC_RES*) {
  CSession::recvd_count.store(0);
  CSession::sent_count.store(0);
}

struct SCfgRow {
  uint32_t code;
  uint32_t sub;
  void (*perform)(Bytes args, uid_t peerUid, SVC_RES* res);
};

constexpr SCfgRow kCfgRows[] = {
    {kReqCfg, kCfgDisabled, CfgDisabled},
    {kReqCfg, kCfgMiscVars, CfgMiscVars},
    {kReqCfg, kCfgPrefs, CfgPrefs},
    {kReqCommand, kCmdScheduleDisconnect, CmdScheduleDisconnect},
    {kReqCommand, kCmdResetLog, CmdResetLog},
    {kReqCommand, kCmdResetCounts, CmdResetCounts},
};

}  // namespace

SVC_RES CAdminRequests::PerformCfg(Bytes request) {
  int pos = 0;
  uint32_t code = CInternalAppProto::GetDword(request, &pos);
  uint32_t sub = CInternalAppProto::GetDword(request, &pos);
  for (const SCfgRow& row : kCfgRows) {
    if (row.code != code || row.sub != sub) continue;
    SVC_RES res;
    res.ok = 1;
    row.perform(request.subspan(8), peer_uid_, &res);
    return res;
  }
  throw kProtoViolation;
}
