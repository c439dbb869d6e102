// The error log, the status segment as another process reads it, and the
// configuration requests: switching proxying off and on, the options, applying
// a rule set, clearing the log, resetting the counters, and the refusal of
// users who are neither root nor administrators.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "control/inter_sync.h"
#include "control/log.h"
#include "control/server.h"
#include "control/stat_mon.h"
#include "foundation/counted_ref.h"
#include "foundation/prefs.h"
#include "platform/paths.h"
#include "platform/peer_info.h"
#include "ruleset/rset_file.h"
#include "ruleset/rset_ref.h"
#include "ssh/ssh_sess.h"
#include "tests/control/control_test_util.h"
#include "tests/support/namespace.h"

namespace {

using namespace zlvtest;

// The refusal text of code 1002, built once so that TwoRequestsAs can tell an access denial from a
// request that failed for another reason.
const std::string kDenied = CSessionError(1002).ErrorMessage(nullptr);

// The four status bytes as a separate process reads them, as "1111".
std::string StatusSeenByAnotherProcess() {
  // A forked child calls GetStats and sends the result back through the pipe as characters. The
  // fork matters: the reader has to find the segment through its key, as a foreign process would,
  // and cannot rely on anything the calling process has attached itself.
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    bool s[4];
    CInterSync::GetStats(s);
    char out[4];
    for (int i = 0; i < 4; ++i) out[i] = s[i] ? '1' : '0';
    ::write(p[1], out, 4);
    // Leaves without running the destructors and exit handlers of the test process that the fork
    // copied.
    _exit(0);
  }
  ::close(p[1]);
  char in[4] = {'?', '?', '?', '?'};
  ::read(p[0], in, 4);
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return std::string(in, 4);
}

TEST(ErrorLog, KeepsAThousandDroppingTheHundredOldest) {
  ZLV_IN_NAMESPACE({}, [] {
    CLog::enabled = true;
    for (int i = 1; i <= 1000; ++i) CLog::LogProxyError("/a", "r", "t", i, 3);
    std::vector<SVC_STAT_LOG_ENTRY> l;
    CLog::GetStatLogEntries(false, 0, 0, &l);
    ASSERT_EQ(1000u, l.size());
    EXPECT_EQ(1u, l.front().id);
    // The entry over the limit pushes out a whole block: 1000 - 100 + 1 = 901 entries stay,
    // numbered 101 to 1001.
    CLog::LogProxyError("/a", "r", "t", 1001, 3);
    l.clear();
    CLog::GetStatLogEntries(false, 0, 0, &l);
    ASSERT_EQ(901u, l.size());
    EXPECT_EQ(101u, l.front().id);
    EXPECT_EQ(1001u, l.back().id);
    EXPECT_EQ(1001u, l.back().port);

    // Switched off: nothing added, no number used.
    CLog::enabled = false;
    CLog::LogProxyError("/a", "r", "t", 1, 3);
    CLog::enabled = true;
    CLog::LogProxyError("/a", "r", "t", 2, 3);
    l.clear();
    CLog::GetStatLogEntries(false, 0, 0, &l);
    // Only the second of the two calls counts: 901 + 1 = 902 entries, and the new one is 1002, not
    // 1003.
    EXPECT_EQ(902u, l.size());
    EXPECT_EQ(1002u, l.back().id);

    // Entries after a known one; an entry that was dropped gives everything.
    std::vector<SVC_STAT_LOG_ENTRY> all;
    CLog::GetStatLogEntries(false, 0, 0, &all);
    l.clear();
    // The list starts at number 101, so all[899] is number 1000 and just 1001 and 1002 are newer.
    CLog::GetStatLogEntries(true, all[899].id, all[899].time, &l);
    EXPECT_EQ(2u, l.size());
    l.clear();
    // Number 50 went with the dropped block, so the reader cannot be told what it missed and gets
    // all 902 entries.
    CLog::GetStatLogEntries(true, 50, all[0].time, &l);
    EXPECT_EQ(902u, l.size());

    CLog::Clear();
    CLog::LogProxyError("/a", "r", "t", 3, 3);
    l.clear();
    CLog::GetStatLogEntries(false, 0, 0, &l);
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(1003u, l[0].id) << "numbering goes on after clearing";
  });
}

TEST(StatusSegment, PublishedByTheMonitorAndGoneWithItsProcess) {
  ZLV_IN_NAMESPACE({}, [] {
    ASSERT_TRUE(EnterPrivateIpc());
    EXPECT_EQ("0000", StatusSeenByAnotherProcess()) << "no segment yet";
    // An extension that published its status and ended leaves the segment
    // behind, but nobody has it attached any more.
    pid_t pid = ::fork();
    // The monitor lives in a child so that its process can really end. UpdateStats publishes once,
    // without the monitor's thread being started.
    if (pid == 0) {
      CZlvPrefMnpl::Init();
      CStatMon mon;
      mon.UpdateStats(true);
      // The grandchild reads while this child still has the segment attached. The outcome travels
      // as exit status, because a failed expectation inside the child would not reach the parent's
      // test result. Since _exit skips the destructor of `mon`, the segment is left behind.
      _exit(StatusSeenByAnotherProcess() == "1111" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the running monitor was not seen";
    // The segment still exists under the key, but with its only publisher gone it has to read as
    // no status at all.
    EXPECT_EQ("0000", StatusSeenByAnotherProcess());

    // A segment of the key made by another user is not trusted.
    CZlvPrefMnpl::Init();
    // Makes the last of the four bytes 0 later on, so that "1110" below can only come from the new
    // monitor's own data.
    CZlvPrefMnpl::SetDisabled(true);
    // Removes the segment the ended child left, which frees the key for the other user. shmget
    // with size 0 and no flags only looks up an existing segment and never creates one.
    ASSERT_EQ(0, ::shmctl(::shmget(CInterSync::kKey, 0, 0), IPC_RMID, nullptr));
    int forged = -1;
    pid = ::fork();
    if (pid == 0) {
      ::setgid(65534);
      ::setuid(65534);
      // The group was changed before the user, since a process that has given up root may no
      // longer change its group. The segment outlives this child, as System V segments do.
      _exit(::shmget(CInterSync::kKey, CInterSync::kSize, IPC_CREAT | 0666) >= 0 ? 0 : 1);
    }
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    forged = ::shmget(CInterSync::kKey, 0, 0);
    ASSERT_GE(forged, 0);
    CStatMon mon;
    mon.UpdateStats(true);
    // A different identifier under the same key shows that the monitor replaced the segment rather
    // than writing into it.
    EXPECT_NE(forged, ::shmget(CInterSync::kKey, 0, 0)) << "the other user's segment is still in use";
    shmid_ds ds{};
    ASSERT_EQ(0, ::shmctl(::shmget(CInterSync::kKey, 0, 0), IPC_STAT, &ds));
    EXPECT_EQ(0u, ds.shm_perm.uid);
    // Others may read the status but not write it. The mask keeps just the permission bits, as the
    // mode field can also carry segment state flags.
    EXPECT_EQ(0755u, ds.shm_perm.mode & 0777);
    EXPECT_EQ("1110", StatusSeenByAnotherProcess());
    EXPECT_FALSE(mon.IsActive());
  });
}

// Writes a rule set with one SOCKS5 and one SSH2 proxy to `path`.
void WriteRuleset(const char* path, const std::string& socksName) {
  // The entries are filled in place through the pointers AddNew returns. One proxy of each kind
  // lets a caller check that SSH servers are built from the SSH2 entry alone.
  CRset r;
  PROXY_SERVER* p = r.proxies.AddNew();
  p->name = socksName;
  p->type = PROXY_SERVER::kSocks5;
  p->host = "10.1.2.3";
  p->port = 1080;
  p->password = "s3cret";
  p->auth_methods = {PROXY_SERVER::kAuthPassword};
  PROXY_SERVER* s = r.proxies.AddNew();
  s->name = "ssh server";
  s->type = PROXY_SERVER::kSsh2;
  s->host = "10.1.2.4";
  s->port = 22;
  std::string err;
  // The file is written under ckey, so the key must be set before the call, as WithConfigServer
  // does. A failed assertion here leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(CRsetMnpl::SaveRuleset(&r, path, ckey, err)) << err;
}

// Runs `body` against a running tunnel server with its status monitor, in
// the test's own namespaces (network, mount and System V IPC) with a known
// installation key and the preferences folder that setup creates.
void WithConfigServer(const std::function<void(CControlClient& c)>& body) {
  // The order matters. The IPC namespace comes before the first segment, the state folder and the
  // key before the preferences are opened, and the monitor before the server, so that a request
  // finds `stat_mon` set.
  ZLV_IN_NAMESPACE({.net = true}, [&] {
    ASSERT_TRUE(EnterPrivateIpc());
    ASSERT_TRUE(std::filesystem::create_directories(zlv::paths::kStateDir));
    for (int i = 0; i < 8; ++i) ckey[i] = static_cast<unsigned char>(0xA0 + i);
    CZlvPrefMnpl::Init();
    stat_mon = new CStatMon();
    stat_mon->UpdateStats(true);
    stat_mon->Start();
    {
      // The inner scope ends the client first and then the server, both before the monitor is
      // stopped and deleted, so no request can still be running when `stat_mon` goes away.
      CServerRun server;
      CControlClient c;
      body(c);
    }
    stat_mon->Stop();
    delete stat_mon;
    stat_mon = nullptr;
  });
}

// Sends the request on the caller's connection and hands back the answer, so that a test can also
// expect a refusal. The overload in zlvtest opens its own connection and expects success.
SVC_RES SetDisabled(CControlClient& c, bool disabled) {
  return c.Call([&](auto* b) { SVC_CFG_DISABLED d{disabled}; CZlvProtoMnpl::SetSvcCfgDisabled(&d, b); });
}

// The request carries only the path. The server opens the file itself, which is why ownership and
// file type matter in the tests below.
SVC_RES ApplyRuleset(CControlClient& c, const char* path) {
  return c.Call([&](auto* b) { SVC_CFG_PREFS p{path}; CZlvProtoMnpl::SetSvcCfgPrefs(&p, b); });
}

TEST(Configuration, ProxyingOffAndOnReachesTheSegmentAtOnce) {
  WithConfigServer([](CControlClient& c) {
    EXPECT_EQ("1111", StatusSeenByAnotherProcess());
    EXPECT_EQ(1u, SetDisabled(c, true).ok);
    // Read straight after the answer, without waiting: the change has to be in the segment before
    // the server answers, not at the monitor's next round.
    EXPECT_EQ("1110", StatusSeenByAnotherProcess());
    EXPECT_TRUE(CZlvPrefMnpl::GetDisabled());
    EXPECT_FALSE(stat_mon->IsActive());
    EXPECT_EQ(1u, SetDisabled(c, false).ok);
    EXPECT_EQ("1111", StatusSeenByAnotherProcess());
  });
}

TEST(Configuration, OptionsAreStoredAndTheRunTimeCopiesFollow) {
  WithConfigServer([](CControlClient& c) {
    // Off comes first, then on. Whatever the defaults are, the second pass changes all four
    // options from false to true, so an option that is ignored cannot go unnoticed.
    for (bool value : {false, true}) {
      SCOPED_TRACE(value ? "all on" : "all off");
      SVC_CFG_MISC_VARS cfg;
      cfg.vars = {value, value, value, value};
      EXPECT_EQ(1u, c.Call([&](auto* b) { CZlvProtoMnpl::SetSvcCfgMiscVars(&cfg, b); }).ok);
      SMiscVars stored;
      CZlvPrefMnpl::GetMiscVars(&stored);
      EXPECT_EQ(value, stored.update_notifications);
      EXPECT_EQ(value, stored.error_log);
      EXPECT_EQ(value, stored.admin_check);
      EXPECT_EQ(value, stored.disable_nagle);
      // These running copies can be read directly because the server runs in this process. They
      // must follow the request without a restart.
      EXPECT_EQ(value, CLog::enabled.load());
      EXPECT_EQ(value, CSession::admin_check.load());
      EXPECT_EQ(value, CBaseProvidProxyConnSocket::disable_nagle.load());
    }
  });
}

TEST(Configuration, RulesetFileIsSavedRebuildsSshServersAndIsPublished) {
  WithConfigServer([](CControlClient& c) {
    WriteRuleset("/tmp/new.zmps", "socks one");
    EXPECT_EQ(1u, ApplyRuleset(c, "/tmp/new.zmps").ok);
    CCountedHolder<CRsetRef> ref(CRsetRef::GetUptodate());
    ASSERT_TRUE(ref);
    ASSERT_EQ(2u, ref->rset->proxies.size());
    EXPECT_EQ("socks one", ref->rset->proxies[0]->name);
    EXPECT_EQ("s3cret", ref->rset->proxies[0]->password);
    {
      // The server's threads are running, so the table of SSH servers is read under the lock. Of
      // the two proxies in the file only the SSH2 one gives an entry.
      std::lock_guard<CRecursiveMutex> g(sockets_lock);
      EXPECT_EQ(1u, ssh_servers.size());
    }
    std::string err;
    int keyState = 0;
    // Loads the stored set anew, which shows that the request saved it and did not merely publish
    // it in memory.
    std::unique_ptr<CRset> saved(CRsetMnpl::LoadRuleset(true, ckey, err, &keyState));
    ASSERT_TRUE(saved) << err;
    EXPECT_EQ("socks one", saved->proxies[0]->name);
  });
}

TEST(Configuration, FileThatIsNoRulesetChangesNothing) {
  WithConfigServer([](CControlClient& c) {
    WriteRuleset("/tmp/new.zmps", "socks one");
    ASSERT_EQ(1u, ApplyRuleset(c, "/tmp/new.zmps").ok);
    // Holding this reference keeps the old set alive, so a newly published set could not turn up
    // at the same address. That makes the pointer comparison below meaningful.
    CCountedHolder<CRsetRef> before(CRsetRef::GetUptodate());
    std::ofstream("/tmp/bad.zmps") << "not a rule set";
    // One file exists but has the wrong content, the other does not exist. Both must give a
    // refusal with a text and leave the very same set published.
    for (const char* path : {"/tmp/bad.zmps", "/tmp/missing.zmps"}) {
      SVC_RES res = ApplyRuleset(c, path);
      EXPECT_EQ(0u, res.ok) << path;
      EXPECT_FALSE(res.text.empty()) << path;
      CCountedHolder<CRsetRef> now(CRsetRef::GetUptodate());
      EXPECT_EQ(before.get(), now.get()) << path;
    }
  });
}

// Another process holds the preferences lock and does not let go: the
// change waits a bounded time and fails, and meanwhile sessions and flows
// are served.
TEST(Configuration, HeldPreferencesLockFailsTheChangeWithoutFreezingTheServer) {
  WithConfigServer([](CControlClient& c) {
    int held[2], release[2];
    ASSERT_EQ(0, ::pipe2(held, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(release, O_CLOEXEC));
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string lock = std::string(zlv::paths::kStateDir) + "/.com.orvek.Zelvane.plist.lock";
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      // The lock belongs to this child's open descriptor, so it is released when the child exits,
      // with no explicit unlock.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
      char b = 'x';
      ::write(held[1], &b, 1);
      pollfd p{release[0], POLLIN, 0};
      ::poll(&p, 1, 20000);  // lets go by itself in the end, so that a frozen server thaws
      _exit(0);
    }
    char b;
    // Waits for the child's byte, so that the lock is certainly held before the change is
    // requested.
    ASSERT_EQ(1, ::read(held[0], &b, 1));
    std::atomic<bool> answered{false};
    SVC_RES res;
    // Call blocks until the answer comes, so the change gets a thread of its own and the test can
    // go on using the server.
    std::thread change([&] {
      res = SetDisabled(c, true);
      answered = true;
    });
    // Gives the request time to reach the server and start waiting for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CControlClient stats;
    EXPECT_TRUE(stats.Connections().empty());
    EXPECT_FALSE(answered.load()) << "the statistics waited for the change";
    // `res` is written by the other thread and may be read only after the join.
    change.join();
    EXPECT_EQ(0u, res.ok);
    EXPECT_EQ("The setting could not be saved.", res.text);
    ::write(release[1], &b, 1);
    ::waitpid(pid, nullptr, 0);
    // The child has ended, so the lock is free. The same connection must still work after the
    // failed request.
    EXPECT_EQ(1u, SetDisabled(c, true).ok) << "once the lock is free";
  });
}

// The service reads the file a client names as root: only a regular file,
// reached without a link at its end, owned by the requester or by root.
TEST(Configuration, RulesetFileMustBeTheRequestersOrRootsOwnRegularFile) {
  WithConfigServer([](CControlClient& c) {
    SVC_CFG_MISC_VARS v;
    v.vars.admin_check = false;  // lets the other user configure
    ASSERT_EQ(1u, c.Call([&](auto* b) { CZlvProtoMnpl::SetSvcCfgMiscVars(&v, b); }).ok);
    WriteRuleset("/tmp/root.zmps", "root's");
    WriteRuleset("/tmp/theirs.zmps", "theirs");
    ASSERT_EQ(0, ::chown("/tmp/theirs.zmps", 65534, 65534));
    ASSERT_EQ(0, ::symlink("/tmp/root.zmps", "/tmp/link.zmps"));
    ASSERT_EQ(0, ::mkfifo("/tmp/fifo.zmps", 0666));
    struct Case {
      const char* path;
      unsigned uid;
      uint32_t ok;
    };
    // Each row is path, requesting user and expected `ok`. The link is refused even to root
    // although its target is root's own file. The file of user 65534 is refused to root, being
    // neither the requester's nor root's, but accepted from 65534.
    const Case cases[] = {
        {"/tmp/link.zmps", 0, 0},       {"/tmp/fifo.zmps", 0, 0},       {"/tmp/theirs.zmps", 0, 0},
        {"/tmp/theirs.zmps", 65534, 1}, {"/tmp/root.zmps", 65534, 1}, {"/tmp/root.zmps", 0, 1},
    };
    for (const Case& k : cases) {
      // The client is created inside the callback, so the connection itself is opened under the
      // given user. The connection `c` dates from before and would not show the difference.
      int rc = AsUser(k.uid, k.uid, [&] {
        CControlClient other;
        return static_cast<int>(ApplyRuleset(other, k.path).ok);
      });
      EXPECT_EQ(static_cast<int>(k.ok), rc) << k.path << " asked by user " << k.uid;
      // A reader stuck on the FIFO is let go, so that the server can stop.
      int w = ::open("/tmp/fifo.zmps", O_WRONLY | O_NONBLOCK);
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so this
      // step cannot hang the test.
      if (w >= 0) ::close(w);
    }
  });
}

TEST(Configuration, ResetLogClearsTheLog) {
  WithConfigServer([](CControlClient& c) {
    CLog::LogProxyError("/a", "r", "t", 1, 3);
    CLog::LogProxyError("/a", "r", "t", 2, 3);
    EXPECT_EQ(1u, c.Call([](auto* b) { CZlvProtoMnpl::SetResetLog(b); }).ok);
    CControlClient stats;
    EXPECT_TRUE(stats.Log().empty());
  });
}

TEST(Configuration, ResetCountsZeroesTheTotalsAndKeepsEachConnections) {
  WithConfigServer([](CControlClient& c) {
    CControlClient stats;
    CLoopbackServer echo(ServeEcho);
    int fd = ConnectTcp(RequestTunnel(TunnelTo("127.0.0.1", echo.port)));
    ASSERT_GE(fd, 0);
    char buf[4];
    ASSERT_TRUE(SendAll(fd, "ping", 4) && RecvAll(fd, buf, 4));
    // The client may have its echo before the server has added up the bytes, so the total is
    // polled rather than read once.
    ASSERT_TRUE(WaitFor([&] { return stats.Counts().received == 4; }));
    EXPECT_EQ(1u, c.Call([](auto* b) { CZlvProtoMnpl::SetResetCounts(b); }).ok);
    SVC_STAT_COUNTS counts = stats.Counts();
    // The tunnel is still open, so it goes on counting as a connection while the byte totals start
    // again from zero.
    EXPECT_EQ(1u, counts.connections);
    EXPECT_EQ(0, counts.sent);
    EXPECT_EQ(0, counts.received);
    EXPECT_EQ(4, stats.Connections()[0].sent) << "the connection's own counters are kept";
    ::close(fd);
  });
}

TEST(Configuration, ScheduledSshDisconnectionIsAnsweredWhetherOrNotTheTunnelExists) {
  WithConfigServer([](CControlClient& c) {
    unsigned char h[16] = {};
    // No SSH tunnel was opened in this test, yet the request is answered with ok.
    EXPECT_EQ(1u, c.Call([&](auto* b) { CZlvProtoMnpl::SetScheduleDisconnect(h, h, b); }).ok);
  });
}

TEST(Configuration, UnknownSubCodeEndsTheConnectionWithoutAnAnswer) {
  WithConfigServer([](CControlClient& c) {
    CReallocBuffer msg;
    // Built by hand to get a sub-code of choice into a well-formed message. The size is filled in
    // last, when the body is complete.
    CZlvProtoMnpl::AddZlvProtoHead(&msg);
    CInternalAppProto::AddDword(kReqCfg, &msg);
    CInternalAppProto::AddDword(1, &msg);
    CInternalAppProto::SetMsgSize(&msg);
    c.Send(msg);
    EXPECT_TRUE(c.ClosedByServer());
  });
}

// Replaces the user and group databases inside the test's mount namespace:
// "zlvplain" (4242) is nobody special, "zlvadm" (4243) is listed in the
// administrators' group.
void AddTestUsers() {
  auto slurp = [](const char* p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::string passwd = slurp("/etc/passwd");
  passwd += "zlvplain:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
  passwd += "zlvadm:x:4243:4243::/nonexistent:/usr/sbin/nologin\n";
  std::string group, line;
  std::istringstream in(slurp("/etc/group"));
  bool admins = false;
  while (std::getline(in, line)) {
    if (line.rfind("sudo:", 0) == 0) {
      // A group without members ends in a colon and needs no comma: "sudo:x:27:" becomes
      // "sudo:x:27:zlvadm", while "sudo:x:27:root" becomes "sudo:x:27:root,zlvadm".
      line += line.back() == ':' ? "zlvadm" : ",zlvadm";
      admins = true;
    }
    group += line + "\n";
  }
  if (!admins) group += "sudo:x:4244:zlvadm\n";
  group += "zlvplain:x:4242:\nzlvadm:x:4243:\n";
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // they are mounted over the originals.
  std::ofstream("/tmp/passwd") << passwd;
  std::ofstream("/tmp/group") << group;
  ASSERT_EQ(0, ::mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr));
  ASSERT_EQ(0, ::mount("/tmp/group", "/etc/group", nullptr, MS_BIND, nullptr));
}

// In a child running as `uid`: the `ok` of a clear-log request, then of an
// options request, on one connection, as a two-digit status (1 = ok); 9 when
// a refusal carried another text than the access-denied one.
int TwoRequestsAs(unsigned uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Supplementary groups go first, then the group, then the user, because after setuid the
    // process may not change the others. Without setgroups the child would keep the groups of the
    // test process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(100);
    CControlClient c;
    SVC_RES a = c.Call([](auto* b) { CZlvProtoMnpl::SetResetLog(b); });
    SVC_CFG_MISC_VARS v;
    SVC_RES o = c.Call([&](auto* b) { CZlvProtoMnpl::SetSvcCfgMiscVars(&v, b); });
    for (const SVC_RES* r : {&a, &o})
      if (r->ok == 0 && r->text != kDenied) _exit(9);
    // For example 11 means both were accepted and 10 only the first. The possible values 0, 1, 10
    // and 11 never collide with 9 or 100.
    _exit(static_cast<int>(a.ok * 10 + o.ok));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Configuration, OnlyRootAndAdministratorsWhileTheCheckIsOn) {
  ZLV_IN_NAMESPACE({.net = true}, [] {
    // The databases must be replaced before the first lookup and before the server starts, as both
    // the direct checks and the requests depend on the added users.
    AddTestUsers();
    unsigned admin = 0;
    bool found = false;
    ASSERT_TRUE(zlv::platform::AdminGroupId(&admin, &found));
    ASSERT_TRUE(found);
    EXPECT_TRUE(CAdminCheck::IsUserAdmin(4243, 4243)) << "listed member";
    EXPECT_TRUE(CAdminCheck::IsUserAdmin(4242, admin)) << "the group given with the request";
    EXPECT_FALSE(CAdminCheck::IsUserAdmin(4242, 4242));
    // IsUserAdmin reports an unknown user by throwing an int, which the lambda turns into its
    // result. A 0 would mean that nothing was thrown.
    EXPECT_EQ(1001, [] {
      try {
        CAdminCheck::IsUserAdmin(4299, 4299);
      } catch (int code) {
        return code;
      }
      return 0;
    }()) << "a user the database does not know";

    CServerRun server;
    ASSERT_TRUE(CSession::admin_check);
    // Gives the clear-log requests something to remove: the entry must survive the plain user's
    // attempt and vanish with the administrator's.
    CLog::LogProxyError("/a", "r", "t", 1, 3);
    EXPECT_EQ(0, TwoRequestsAs(4242)) << "both requests of the plain user are refused";
    CControlClient stats;
    EXPECT_EQ(1u, stats.Log().size()) << "the refused clear-log request changed the log";
    EXPECT_EQ(11, TwoRequestsAs(4243));
    EXPECT_TRUE(stats.Log().empty());

    // Root switches the check off; then anybody may configure.
    CControlClient root;
    SVC_CFG_MISC_VARS v;
    v.vars.admin_check = false;
    EXPECT_EQ(1u, root.Call([&](auto* b) { CZlvProtoMnpl::SetSvcCfgMiscVars(&v, b); }).ok);
    // The same user got 0 above, so only the switched-off check can explain the 11.
    EXPECT_EQ(11, TwoRequestsAs(4242));
  });
}

}  // namespace
