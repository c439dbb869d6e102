// The service end to end: netproxy runs in the lab's client namespace with
// its packet-filter table, programs there open ordinary connections, and the
// rules decide them: carried directly, refused, or through dante and squid
// in the lab's other namespaces to the lab's targets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ruleset/rset.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

constexpr int kHttpPort = 8080;
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kViaProxy = "/tmp/proxied/curl";
constexpr const char* kBlocked = "/tmp/blocked/curl";

class NetproxyE2e : public ::testing::Test {
 protected:
  PeerLab lab;
};

// curl's view of a GET: its exit status and the body (the target's report).
struct Fetch {
  int status = -1;
  std::string body;
};

Fetch Get(const std::string& program, const std::string& url) {
  Fetch f;
  f.status = RunProgram({program, "-s", "--max-time", "20", url}, &f.body);
  return f;
}

TEST_F(NetproxyE2e, RulesByProgramPathCarryRefuseOrTunnel) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));

  lab.RunInClient([&] {
    ASSERT_TRUE(CopyProgram(kCurl, kViaProxy));
    ASSERT_TRUE(CopyProgram(kCurl, kBlocked));
    CRset rset;
    PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080));
    ROUTING_RULE tunnel = Rule("through dante", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, kViaProxy);
    tunnel.via.type = VIA::kProxy;
    tunnel.via.proxy = socks;
    rset.rules.push_back(tunnel);
    rset.rules.push_back(Rule("refused", ROUTING_RULE::kBlock, RULE_PROGRAM::kFilePath, kBlocked));
    InstallProduct(&rset);

    NetproxyProcess np;
    ASSERT_TRUE(np.Start());
    const std::string url = "http://" + target.addr + ":" + std::to_string(kHttpPort) + "/hello";
    struct Case {
      const char* program;
      int status;        // curl's exit status
      std::string peer;  // who reached the target, when it was reached
    };
    const std::vector<Case> cases = {
        {kViaProxy, 0, dante.addr},
        {kBlocked, 56, ""},  // the connection is reset
        {kCurl, 0, lab.Client().addr},
    };
    for (const auto& c : cases) {
      Fetch f = Get(c.program, url);
      EXPECT_EQ(c.status, f.status) << c.program << "\n" << np.Log();
      if (!c.peer.empty()) EXPECT_NE(std::string::npos, f.body.find("peer=" + c.peer + "\n")) << c.program << f.body;
    }
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
    EXPECT_FALSE(TableInstalled());
  });
}

}  // namespace
