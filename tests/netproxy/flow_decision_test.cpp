// The decision for each new flow against a published rule set, with the
// tunnel server running on its real socket path and dnsmasq answering the
// extension's resolver, all inside the test's own namespaces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <atomic>
#include <thread>

#include "control/server.h"
#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "netproxy/flow_decision.h"
#include "platform/paths.h"
#include "ruleset/rset_ref.h"
#include "tests/control/control_test_util.h"
#include "tests/dns/dns_test_util.h"
#include "tests/support/namespace.h"

namespace {

using namespace zlvtest;

// Reached through the test's loopback, yet none of its interfaces' addresses
// (a flow is never carried to one of our own addresses).
constexpr const char* kTargetAddr = "10.77.0.1";
// dnsmasq is told to answer this name with kTargetAddr, so a flow to the name's pseudo address can
// be checked by the real address it comes back with.
constexpr const char* kTargetName = "target.zlv.test";

// Builds a rule limited by port alone. Both ends belong to the range: Rule(action, 9, 9) covers
// exactly port 9 and is named "rule 9".
ROUTING_RULE Rule(uint32_t action, uint32_t fromPort, uint32_t toPort) {
  ROUTING_RULE r;
  r.name = "rule " + std::to_string(fromPort);
  r.action = action;
  RULE_PORT p;
  p.is_range = true;
  p.from = fromPort;
  p.to = toPort;
  r.ports.push_back(p);
  return r;
}

// Block port 9; block UDP everywhere; tunnel ports 7000-7999 through a chain
// without hops (the session connects straight to the target); all else direct.
void PublishRules() {
  auto* r = new CRset();
  PROXY_CHAIN* chain = r->chains.AddNew();
  chain->name = "straight";
  r->rules.push_back(Rule(ROUTING_RULE::kBlock, 9, 9));
  // Covers every port but takes UDP alone: UDP to port 54 ends as blocked, while TCP to port 80
  // passes on to the direct rule.
  ROUTING_RULE udp = Rule(ROUTING_RULE::kBlockUdp, 1, 65535);
  r->rules.push_back(udp);
  ROUTING_RULE tunnel = Rule(ROUTING_RULE::kTunnel, 7000, 7999);
  tunnel.via.type = VIA::kChain;
  // The pointer comes from r->chains, so the tunnel rule has to go into the same rule set as its
  // chain.
  tunnel.via.chain = chain;
  r->rules.push_back(tunnel);
  // The catch-all stands last because it overlaps the others: ports 9 and 7000 also fall in
  // 1-65535, yet the table expects a block and a tunnel for them.
  r->rules.push_back(Rule(ROUTING_RULE::kDirect, 1, 65535));
  CRsetRef::SetUptodate(r);
}

// What one call gave back. As the cases use it, result 0 is direct to the address asked for, 1
// direct to directIp, 2 a tunnel entered at tunnelIp:tunnelPort, and 3 blocked; err counts when ok
// is false.
struct Decision {
  bool ok = false;
  int result = -1;
  int err = 0;
  std::string directIp, tunnelIp, tunnelPort;
};

Decision Decide(const std::string& host, const std::string& port, bool tcp = true, bool skipRules = false) {
  CZlvProcessOutReq req(-1, nullptr, nullptr, 200, 200);
  // Skipping the rules goes with a null rule set, hence the null check before Release. Otherwise
  // the reference is held for the whole call.
  CRsetRef* ref = skipRules ? nullptr : CRsetRef::GetUptodate();
  Decision d;
  // UDP passes null for both tunnel outputs, so tunnelIp and tunnelPort stay empty for it.
  d.ok = req.DoProcessOutReq(skipRules, ref, host.c_str(), port.c_str(), "/usr/bin/curl", tcp, &d.result,
                             &d.directIp, tcp ? &d.tunnelIp : nullptr, tcp ? &d.tunnelPort : nullptr, &d.err);
  if (ref != nullptr) ref->Release();
  return d;
}

// DoProcessOutReq takes its host as text, while Lookup returns a pseudo address as a number; this
// bridges the two.
std::string PseudoText(uint32_t v) {
  IP_ADDR ip;
  ip.SetV4(v);
  std::string s;
  CBsdSockets::InetNtoa(&ip, &s);
  return s;
}

TEST(FlowDecision, PseudoRange) {
  struct Case {
    const char* text;
    bool pseudo;
  };
  const Case cases[] = {
      {"247.128.0.1", true},         {"247.255.255.254", true}, {"247.128.0.0", false},
      {"247.255.255.255", false},    {"247.127.255.254", false}, {"::ffff:247.200.1.2", true},
      {"::ffff:10.0.0.1", false},    {"2001:db8::f780:1", false},
  };
  for (const auto& c : cases) {
    IP_ADDR ip;
    ASSERT_TRUE(CBsdSockets::InetAddr(c.text, &ip)) << c.text;
    unsigned v = 0;
    EXPECT_EQ(c.pseudo, CZlvProcessOutReq::IsPseudoIp(&ip, &v)) << c.text;
  }
}

// The stages depend on their order: the table runs while no tunnel server exists, then a mute
// listener takes the control socket path, and the real server starts after that listener is gone.
TEST(FlowDecision, DecidesByTheRulesAndAsksTheTunnelServer) {
  ZLV_IN_NAMESPACE({.net = true}, [] {
    ASSERT_EQ(0, CCommon::RunCommand("/usr/sbin/ip", "route", "add", "local", "10.77.0.1/32", "dev", "lo", nullptr));
    ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver 127.0.0.1\n").empty());
    dnstest::Dnsmasq dns;
    ASSERT_TRUE(dns.Start("127.0.0.1", {std::string("--address=/") + kTargetName + "/" + kTargetAddr}));
    CPseudoDns::Initialize();
    CRsetRef::Initialize();
    PublishRules();

    const std::string known = PseudoText(CPseudoDns::Lookup(kTargetName));
    // Taken from near the end of the range instead of from Lookup, so that no name stands behind
    // it and the flow has to be refused.
    const std::string forgotten = PseudoText(kPseudoIpLast - 1);
    // Put into a proxy request as it stands, this name would end the request line early and begin
    // a second request. On port 7000 it must give EINVAL, not the EACCES of an absent tunnel
    // server, so the name is judged before the server matters.
    const std::string smuggler = PseudoText(CPseudoDns::Lookup("a:1 HTTP/1.1\r\n\r\nGET http://b/ HTTP/1.1"));
    const std::string spaced = PseudoText(CPseudoDns::Lookup("a b.example"));
    // Names that are addresses resolve to themselves.
    ASSERT_EQ(0, CCommon::RunCommand("/usr/sbin/ip", "addr", "add", "10.78.0.1/32", "dev", "lo", nullptr));
    const std::string loopName = PseudoText(CPseudoDns::Lookup("127.0.0.1"));
    const std::string loop6Name = PseudoText(CPseudoDns::Lookup("::1"));
    const std::string ownName = PseudoText(CPseudoDns::Lookup("10.78.0.1"));
    const std::string anyName = PseudoText(CPseudoDns::Lookup("0.0.0.0"));
    // The name here is the text of a pseudo address already handed out, so resolving it would lead
    // from one pseudo address to another.
    const std::string pseudoName = PseudoText(CPseudoDns::Lookup(known.c_str()));
    struct Case {
      const char* what;
      std::string host, port;
      bool tcp;
      bool ok;
      int result;  // when ok
      int err;     // when not
      std::string directIp;
    };
    const std::vector<Case> cases = {
        {"blocked port", "10.1.1.1", "9", true, true, 3, 0, ""},
        {"loopback is never matched", "127.0.0.1", "9", true, true, 0, 0, ""},
        {"IPv6 loopback", "::1", "9", true, true, 0, 0, ""},
        {"UDP", "10.1.1.1", "54", false, true, 3, 0, ""},
        {"DNS over UDP is never matched", "10.1.1.1", "53", false, true, 0, 0, ""},
        {"DNS to a pseudo address", known, "53", false, true, 1, 0, kTargetAddr},
        {"direct rule", "10.1.1.1", "80", true, true, 0, 0, ""},
        {"direct rule, pseudo address", known, "80", true, true, 1, 0, kTargetAddr},
        {"forgotten pseudo address", forgotten, "80", true, false, 0, EACCES, ""},
        {"pseudo name of a loopback address", loopName, "80", true, false, 0, EACCES, ""},
        {"pseudo name of an IPv6 loopback address", loop6Name, "80", true, false, 0, EACCES, ""},
        {"pseudo name of an address of ours", ownName, "80", true, false, 0, EACCES, ""},
        {"pseudo name of an unspecified address", anyName, "80", true, false, 0, EACCES, ""},
        {"pseudo name of a pseudo address", pseudoName, "80", true, false, 0, EACCES, ""},
        {"pseudo name with CR LF, tunnel rule", smuggler, "7000", true, false, 0, EINVAL, ""},
        {"pseudo name with CR LF, direct rule", smuggler, "80", true, false, 0, EINVAL, ""},
        {"pseudo name with a space", spaced, "80", true, false, 0, EINVAL, ""},
        {"port 0", "10.1.1.1", "0", true, false, 0, EINVAL, ""},
        {"port 65536", "10.1.1.1", "65536", true, false, 0, EINVAL, ""},
        {"port text", "10.1.1.1", "80x", true, false, 0, EINVAL, ""},
        {"host name instead of an address", "example.com", "80", true, false, 0, EINVAL, ""},
        {"tunnel rule without a tunnel server", "10.1.1.1", "7000", true, false, 0, EACCES, ""},
    };
    for (const auto& c : cases) {
      Decision d = Decide(c.host, c.port, c.tcp);
      EXPECT_EQ(c.ok, d.ok) << c.what;
      // A refused row is checked by its err alone; the result and directIp written in that row are
      // placeholders.
      if (c.ok) {
        EXPECT_EQ(c.result, d.result) << c.what;
        EXPECT_EQ(c.directIp, d.directIp) << c.what;
      } else {
        EXPECT_EQ(c.err, d.err) << c.what;
      }
    }
    // The same flow is blocked in the first row of the table, so result 0 can come only from
    // skipping the rules.
    Decision skipped = Decide("10.1.1.1", "9", true, true);
    EXPECT_TRUE(skipped.ok && skipped.result == 0) << "rules skipped";

    // A decision waiting for the tunnel server ends when it is cancelled.
    {
      // The service's runtime folder starts absent in the namespace, as before
      // the service first runs.
      std::filesystem::create_directories(zlv::paths::kRunDir);
      // Stands in for a tunnel server that takes the connection and never replies, which leaves
      // the decision waiting.
      CBlockingSocket silent;
      silent.CreateLocal(true);
      silent.Bind(kControlSocketPath, 0666);
      silent.Listen(1);
      CZlvProcessOutReq req(-1, nullptr, nullptr, 200, 200);
      CRsetRef* ref = CRsetRef::GetUptodate();
      // -1 means the thread stored nothing and -2 that the call returned normally; a thrown code
      // is expected to be 0 or more, so one comparison rules out both.
      std::atomic<int> thrown{-1};
      std::thread t([&] {
        int result = 0, err = 0;
        std::string a, b, c;
        // Caught inside the thread, because an exception leaving a std::thread function terminates
        // the process.
        try {
          req.DoProcessOutReq(false, ref, kTargetAddr, "7007", "/usr/bin/curl", true, &result, &a, &b, &c, &err);
          thrown = -2;
        } catch (int code) {
          thrown = code;
        }
      });
      // Returns once the decision has connected, so no sleep is needed to line up the two threads.
      int fd = silent.Accept(nullptr);
      char head[12];
      silent.Replace(fd);  // read the request through the same object
      // Receiving request bytes shows that the decision is past connecting, so Cancel meets it at
      // the exchange with the server.
      silent.Read(head, sizeof head);
      req.Cancel();
      // The thread uses req, ref and thrown, so it must end before the reference is released and
      // the result is read.
      t.join();
      ref->Release();
      EXPECT_GE(thrown.load(), 0) << "a cancelled decision must throw, not answer";
    }

    // Tunnels: the endpoint carries the flow; a pseudo target reaches the
    // tunnel server as its name, for the proxy to resolve.
    CLoopbackServer echo(ServeEcho, 7007);
    CServerRun server;
    CControlClient stats;
    // Both forms of the target match the tunnel rule on port 7007; they differ in what the server
    // is told to reach.
    for (const std::string& host : {std::string(kTargetAddr), known}) {
      SCOPED_TRACE(host);
      Decision d = Decide(host, "7007");
      ASSERT_TRUE(d.ok) << d.err;
      ASSERT_EQ(2, d.result);
      EXPECT_EQ("127.0.0.1", d.tunnelIp);
      int fd = ConnectTcp(Loopback(std::stoi(d.tunnelPort)));
      ASSERT_GE(fd, 0);
      char buf[5];
      // The echo proves that bytes pass both ways, and the open flow keeps the session listed for
      // the checks below.
      ASSERT_TRUE(SendAll(fd, "hello", 5) && RecvAll(fd, buf, 5));
      auto conns = stats.Connections();
      ASSERT_EQ(1u, conns.size());
      // For the pseudo address the server must list target.zlv.test, and for the plain one
      // 10.77.0.1.
      EXPECT_EQ(host == known ? std::string(kTargetName) : host, conns[0].target);
      EXPECT_EQ("straight", conns[0].route_name);
      EXPECT_EQ("/usr/bin/curl", conns[0].app_path);
      ::close(fd);
      // The session ends some time after the close; without this wait the next round could find
      // two connections where it expects one.
      ASSERT_TRUE(WaitFor([&] { return stats.Counts().connections == 0; }));
    }
  });
}

}  // namespace
