/*
 * Brings the tunnel server, the status monitor and the rule set tables up and down, with two flags
 * guarding the teardown. initialised_ tells Cleanup there is something to free, started_ tells
 * Stop there are threads to await, and each is cleared on entry so a repeated call does nothing.
 * parts_ gates the optional pieces alike on the way up and down.
 */
#include "netproxy/provider_core.h"

#include <mutex>

#include "control/log.h"
#include "control/server.h"
#include "control/stat_mon.h"
#include "dns/base_provid.h"
#include "dns/hosts_file.h"
#include "dns/provid_sockets.h"
#include "dns/pseudo_dns.h"
#include "foundation/prefs.h"
#include "ruleset/rset_file.h"
#include "ruleset/rset_ref.h"
#include "ssh/ssh_sess.h"

namespace {

constexpr int kRulesetReference = 1203;
constexpr int kServerReference = 1204;

}  // namespace

CProviderCore::CProviderCore() : CProviderCore(SParts{}) {}

CProviderCore::CProviderCore(const SParts& parts) : parts_(parts) {}

// Stop still uses the server that Cleanup deletes, so it goes first.
CProviderCore::~CProviderCore() {
  Stop();
  Cleanup();
}

void CProviderCore::LoadOptions() {
  CZlvPrefMnpl::Init();
  CLog::Init();
  CSession::Init();
  CBaseProvidProxyConnSocket::Init();
}

bool CProviderCore::Init(SFailure* failure) {
  // Set before the first step, so Cleanup also frees what a failed Init left behind.
  initialised_ = true;
  // SSH hops of proxy chains open their channels through the SSH sessions.
  CSshSess::Init();
  if (parts_.tables) {
    CBaseProvid::Init();
    CPseudoDns::Initialize();
    CReverseDns::Initialize();
    CRsetRef::Initialize();
    CHostsFileRef::Initialize();
  }
  if (parts_.status_monitor) stat_mon = new CStatMon();
  if (parts_.load_ruleset) {
    std::unique_ptr<CRset> rset = CRsetMnpl::LoadRuleset(false, ckey, failure->text, nullptr);
    if (!rset) {
      failure->reference = kRulesetReference;
      return false;
    }
    {
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      // Filled before the rule set is published below, so its SSH servers are already there.
      ssh_servers.FromRset(rset.get());
    }
    CRsetRef::SetUptodate(rset.release());
  }
  server_unix = new CServer();
  try {
    server_unix->Create(parts_.socket_path);
  } catch (int code) {
    server_unix->Close();
    failure->reference = kServerReference;
    failure->code = code;
    return false;
  }
  return true;
}

void CProviderCore::Start() {
  // Null when Init failed at the rule set (1203), before the server was created.
  if (server_unix == nullptr) return;
  server_unix->Start();
  if (parts_.status_monitor && stat_mon != nullptr) {
    stat_mon->UpdateStats(true);
    stat_mon->Start();
  }
  started_ = true;
}

void CProviderCore::Stop() {
  if (!started_) return;
  started_ = false;
  zlv_out_reqs.Cancel();
  server_unix->Cancel();
  // Once joined, the server thread cannot add sessions during the waits below.
  server_unix->Join();
  sess_cont.CancelAndWait();
  ssh_sess_cont.CancelAndWait();
  if (parts_.status_monitor && stat_mon != nullptr) stat_mon->Stop();
}

void CProviderCore::Cleanup() {
  if (!initialised_) return;
  initialised_ = false;
  delete server_unix;
  server_unix = nullptr;
  if (parts_.status_monitor) {
    delete stat_mon;
    stat_mon = nullptr;
  }
  if (!parts_.tables) return;
  CHostsFileRef::Cleanup();
  CRsetRef::Cleanup();
  CReverseDns::Cleanup();
  CPseudoDns::Cleanup();
  CBaseProvid::Cleanup();
}
