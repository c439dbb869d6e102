// The statistics and configuration requests of the administration tool.
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "control/log.h"
#include "control/server.h"
#include "control/stat_mon.h"
#include "foundation/counted_ref.h"
#include "foundation/prefs.h"
#include "platform/peer_info.h"
#include "ruleset/rset_ref.h"
#include "ssh/ssh_sess.h"

std::atomic<bool> CSession::admin_check{true};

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

void CSession::Init() {
  SMiscVars vars;
  CZlvPrefMnpl::GetMiscVars(&vars);
  admin_check = vars.admin_check;
}

bool CSession::IsAdminOrRoot(int fd) {
  unsigned uid = 0, gid = 0;
  if (!zlv::platform::UnixPeerIds(fd, &uid, &gid)) throw kPeerUnknown;
  if (uid == 0) return true;
  return CAdminCheck::IsUserAdmin(uid, gid);
}

// ---- statistics ----

void CSession::StatLoop(CReallocBuffer body) {
  for (;;) {
    Bytes b(body.data, static_cast<size_t>(body.len));
    int pos = 0;
    if (CInternalAppProto::GetDword(b, &pos) != kReqStat) throw kProtoViolation;
    AnswerStat(b.subspan(4));
    ReadMessage(&body);
  }
}

void CSession::AnswerStat(Bytes request) {
  int sub = 0;
  CReallocBuffer payload;
  CZlvProtoMnpl::GetSvcStat(request, &sub, &payload);
  CReallocBuffer msg;
  switch (sub) {
    case kStatCounts: {
      SVC_STAT_COUNTS c;
      c.connections = static_cast<uint32_t>(conn_count.load());
      c.sent = sent_count.load();
      c.received = recvd_count.load();
      CZlvProtoMnpl::SetStatCounts(&c, &msg);
      break;
    }
    case kStatConnections: {
      std::vector<SVC_STAT_CONNECTION> list;
      GetStatConnections(&list);
      CZlvProtoMnpl::SetStatConnections(&list, &msg);
      break;
    }
    case kStatSshTunnels: {
      std::vector<SVC_STAT_SSH_TUNNEL> list;
      CSshSess::GetStatSshTunnels(&list);
      CZlvProtoMnpl::SetStatSshTunnels(&list, &msg);
      break;
    }
    case kStatLog: {
      std::vector<SVC_STAT_LOG_ENTRY> list;
      Bytes p(payload.data, static_cast<size_t>(payload.len));
      bool newerOnly = !p.empty();
      uint32_t id = 0;
      long long time = 0;
      if (newerOnly) {
        int pos = 0;
        id = CInternalAppProto::GetDword(p, &pos);
        time = CInternalAppProto::GetInt64(p, &pos);
      }
      CLog::GetStatLogEntries(newerOnly, id, time, &list);
      CZlvProtoMnpl::SetStatLogEntries(&list, &msg);
      break;
    }
    default:
      throw kProtoViolation;
  }
  Send(msg);
}

// ---- configuration ----

void CSession::CfgLoop(CReallocBuffer body) {
  // The peer is checked once, on the first request; the outcome holds for
  // the whole connection.
  int refusal = 0;
  if (admin_check) {
    try {
      if (!IsAdminOrRoot(control_->sock)) refusal = kAccessDenied;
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
    Send(msg);
    ReadMessage(&body);
  }
}

SVC_RES CSession::PerformCfg(Bytes request) {
  int pos = 0;
  uint32_t code = CInternalAppProto::GetDword(request, &pos);
  uint32_t sub = CInternalAppProto::GetDword(request, &pos);
  Bytes args = request.subspan(8);
  SVC_RES res;
  res.ok = 1;
  if (code == kReqCfg && sub == kCfgDisabled) {
    SVC_CFG_DISABLED cfg;
    CZlvProtoMnpl::GetSvcCfgDisabled(args, &cfg);
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (!CZlvPrefMnpl::SetDisabled(cfg.disabled)) {
      res.ok = 0;
      res.text = "The setting could not be saved.";
    }
    if (stat_mon != nullptr) stat_mon->UpdateStats(false);
  } else if (code == kReqCfg && sub == kCfgMiscVars) {
    SVC_CFG_MISC_VARS cfg;
    CZlvProtoMnpl::GetSvcCfgMiscVars(args, &cfg);
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (!CZlvPrefMnpl::SetMiscVars(&cfg.vars)) {
      res.ok = 0;
      res.text = "The setting could not be saved.";
    }
    CLog::enabled = cfg.vars.error_log;
    admin_check = cfg.vars.admin_check;
    CBaseProvidProxyConnSocket::disable_nagle = cfg.vars.disable_nagle;
  } else if (code == kReqCfg && sub == kCfgPrefs) {
    SVC_CFG_PREFS cfg;
    CZlvProtoMnpl::GetSvcCfgPrefs(args, &cfg);
    std::string errText;
    int keyState = 0;
    // Loaded without the lock, so that flows never wait for a slow file.
    CRset* rset = CRsetMnpl::LoadRuleset(cfg.path.c_str(), true, ckey, errText, &keyState);
    if (rset == nullptr) {
      res.ok = 0;
      res.text = errText;
      return res;
    }
    std::lock_guard<CRecursiveMutex> g(sockets_lock);
    if (!CRsetMnpl::SaveRuleset(rset, ckey, errText)) {
      delete rset;
      res.ok = 0;
      res.text = errText;
      return res;
    }
    ssh_servers.FromRset(rset);
    CSshSess::OnRsetModified();
    CRsetRef::SetUptodate(rset);
  } else if (code == kReqCommand && sub == kCmdScheduleDisconnect) {
    unsigned char serverHash[16], viaHash[16];
    CZlvProtoMnpl::GetScheduleDisconnect(args, serverHash, viaHash);
    CSshSess::ScheduleDisconnect(serverHash, viaHash);
  } else if (code == kReqCommand && sub == kCmdResetLog) {
    CLog::Clear();
  } else if (code == kReqCommand && sub == kCmdResetCounts) {
    recvd_count.store(0);
    sent_count.store(0);
  } else {
    throw kProtoViolation;
  }
  return res;
}
