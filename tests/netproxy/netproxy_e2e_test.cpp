// The service end to end: netproxy runs in the lab's client namespace with
// its packet-filter table, programs there open ordinary connections, and the
// rules decide them: carried directly, refused, or through dante and squid
// in the lab's other namespaces to the lab's targets.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "control/proto.h"
#include "ruleset/rset.h"
#include "tests/control/control_test_util.h"
#include "tests/dns/dns_test_util.h"
#include "tests/netproxy/netproxy_lab.h"
#include "tests/support/rset_builders.h"
#include "tests/support/peers.h"

namespace {

using namespace zlvtest;

constexpr int kHttpPort = 8080;
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kViaProxy = "/tmp/proxied/curl";
constexpr const char* kBlocked = "/tmp/blocked/curl";

// curl's exit status, where a refusal counts as one outcome: a reset that
// reaches curl before it sees its connect complete is a failed connect (7),
// one that comes after is a failed receive (56).
int Outcome(int curlStatus) { return curlStatus == 7 ? 56 : curlStatus; }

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

// One datagram to `addr`:`port`; whether it came back within a second.
bool UdpEchoes(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  bool back = false;
  for (int attempt = 0; attempt < 3 && !back; ++attempt) {
    ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char buf[16];
    back = ::poll(&p, 1, 1000) == 1 && ::recv(fd, buf, sizeof buf, 0) == 4;
  }
  ::close(fd);
  return back;
}

TEST_F(NetproxyE2e, RulesByProgramPortAndAddressCarryRefuseOrTunnel) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& other = lab.AddHost("other");
  const auto& dante = lab.AddHost("dante");
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartHttpTarget(target, 9005));
  ASSERT_TRUE(lab.StartHttpTarget(other, kHttpPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  for (int port : {5000, 5001}) ASSERT_TRUE(lab.StartUdpEchoServer(target, port));

  lab.RunInClient([&] {
    const std::string inFolder = "/tmp/folder/sub/curl", named = "/tmp/other/namedcurl";
    for (const std::string& copy : {std::string(kViaProxy), std::string(kBlocked), inFolder, named})
      ASSERT_TRUE(CopyProgram(kCurl, copy));
    CRset rset;
    PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080));
    auto viaDante = [socks](ROUTING_RULE r) {
      r.via.type = VIA::kProxy;
      r.via.proxy = socks;
      return r;
    };
    ROUTING_RULE portRange = viaDante(Rule("port range", ROUTING_RULE::kTunnel));
    RULE_PORT range;
    range.is_range = true;
    range.from = 9000;
    range.to = 9010;
    portRange.ports.push_back(range);
    ROUTING_RULE addresses = Rule("address range", ROUTING_RULE::kBlock);
    addresses.targets.push_back(Range(other.addr.c_str(), other.addr.c_str()));
    rset.rules = {
        viaDante(Rule("by path", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, kViaProxy)),
        Rule("refused by path", ROUTING_RULE::kBlock, RULE_PROGRAM::kFilePath, kBlocked),
        viaDante(Rule("by folder", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFolderPath, "/tmp/folder")),
        Rule("refused by name", ROUTING_RULE::kBlock, RULE_PROGRAM::kFileName, "namedcurl"),
        portRange,
        addresses,
        Rule("UDP refused", ROUTING_RULE::kBlockUdp, RULE_PROGRAM::kFilePath, "", 5001),
        Rule("direct", ROUTING_RULE::kDirect),
    };
    InstallProduct(&rset);

    NetproxyProcess np;
    ASSERT_TRUE(np.Start());
    auto url = [](const std::string& host, int port) {
      return "http://" + host + ":" + std::to_string(port) + "/hello";
    };
    struct Case {
      std::string program;
      std::string url;
      int status;        // curl's exit status
      std::string peer;  // who reached the target, when it was reached
    };
    const std::vector<Case> cases = {
        {kViaProxy, url(target.addr, kHttpPort), 0, dante.addr},
        {kBlocked, url(target.addr, kHttpPort), 56, ""},  // the connection is reset
        {inFolder, url(target.addr, kHttpPort), 0, dante.addr},
        {named, url(target.addr, kHttpPort), 56, ""},
        {kCurl, url(target.addr, 9005), 0, dante.addr},
        {kCurl, url(other.addr, kHttpPort), 56, ""},
        {kCurl, url(target.addr, kHttpPort), 0, lab.Client().addr},
    };
    for (const auto& c : cases) {
      Fetch f = Get(c.program, c.url);
      EXPECT_EQ(c.status, Outcome(f.status)) << c.program << " " << c.url << "\n" << np.Log();
      if (!c.peer.empty())
        EXPECT_NE(std::string::npos, f.body.find("peer=" + c.peer + "\n")) << c.program << " " << c.url << f.body;
    }
    EXPECT_TRUE(UdpEchoes(target.addr, 5000));
    EXPECT_FALSE(UdpEchoes(target.addr, 5001));
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
    EXPECT_FALSE(TableInstalled());
  });
}

TEST_F(NetproxyE2e, IPv6FlowsAreTakenAndDecidedTheSameWay) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const std::string clientV6 = "fd00:200::2", targetV6 = "fd00:200::3";
  ASSERT_EQ(0, lab.RunIn(target, {"/usr/sbin/ip", "addr", "add", targetV6 + "/64", "dev", "eth0", "nodad"}));
  // A plain HTTP answer telling who connected.
  const std::string answer = lab.Dir() + "/answer6.sh";
  {
    std::ofstream script(answer);
    script << "#!/bin/sh\nread line\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\npeer=%s\\n' \"$SOCAT_PEERADDR\"\n";
  }
  ASSERT_EQ(0, ::chmod(answer.c_str(), 0755));
  for (int port : {8086, 8087}) {
    const std::string p = std::to_string(port);
    ASSERT_GT(lab.StartProcess(target,
                               {"/usr/bin/socat", "TCP6-LISTEN:" + p + ",bind=[" + targetV6 + "],fork,reuseaddr",
                                "EXEC:" + answer},
                               "http6-" + p),
              0);
    std::string listening;
    for (int i = 0; i < 100 && listening.empty(); ++i) {
      lab.RunIn(target, {"/usr/bin/ss", "-Hltn", "sport = :" + p}, &listening);
      if (listening.empty()) usleep(50000);
    }
    ASSERT_FALSE(listening.empty()) << "socat does not listen on " << p;
  }

  lab.RunInClient([&] {
    ASSERT_EQ(0, RunProgram({"/usr/sbin/ip", "addr", "add", clientV6 + "/64", "dev", "eth0", "nodad"}));
    ASSERT_TRUE(CopyProgram(kCurl, kBlocked));
    CRset rset;
    ROUTING_RULE byAddress = Rule("IPv6 port refused", ROUTING_RULE::kBlock, RULE_PROGRAM::kFilePath, "", 8087);
    byAddress.targets.push_back(Subnet(targetV6.c_str(), 128));
    rset.rules = {Rule("refused by path", ROUTING_RULE::kBlock, RULE_PROGRAM::kFilePath, kBlocked), byAddress,
                  Rule("direct", ROUTING_RULE::kDirect)};
    InstallProduct(&rset);
    NetproxyProcess np;
    ASSERT_TRUE(np.Start());
    struct Case {
      std::string program;
      int port;
      int status;
    };
    const std::vector<Case> cases = {{kCurl, 8086, 0}, {kBlocked, 8086, 56}, {kCurl, 8087, 56}};
    for (const auto& c : cases) {
      Fetch f = Get(c.program, "http://[" + targetV6 + "]:" + std::to_string(c.port) + "/");
      EXPECT_EQ(c.status, Outcome(f.status)) << c.program << " " << c.port << "\n" << np.Log();
      // socat writes the address in full.
      if (c.status == 0) EXPECT_NE(std::string::npos, f.body.find("peer=[fd00:0200:0000:0000:0000:0000:0000:0002]"))
                             << f.body;
    }
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
}

void StartDnsmasq(PeerLab& lab, const PeerHost& dns, const std::vector<std::string>& addresses) {
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                   "--no-resolv",        "--no-hosts",           "--bind-interfaces",
                                   "--listen-address=" + dns.addr, "--user=root", "--pid-file="};
  for (const auto& a : addresses) argv.push_back("--address=" + a);
  ASSERT_GT(lab.StartProcess(dns, argv, "dnsmasq"), 0);
}

// Inside the client part: the lab's names unknown and the lab's DNS server
// as the system's. The lab has no default route: netproxy's own route
// carries the pseudo range.
void ClientResolvesThrough(const PeerHost& dns) {
  ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n").empty());
  ASSERT_FALSE(dnstest::ReplaceSystemFile("/etc/resolv.conf", "nameserver " + dns.addr + "\n").empty());
}

TEST_F(NetproxyE2e, RemoteDnsThroughPseudoAddressesAndLearnedNames) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& other = lab.AddHost("other");
  const auto& dante = lab.AddHost("dante");
  const auto& squid = lab.AddHost("squid");
  const auto& dns = lab.AddHost("dns");
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartHttpTarget(other, kHttpPort));
  // Only the proxies' side knows svc.test and chain.test (squid reads them
  // at its start); the DNS server knows the names the client resolves itself.
  lab.AddName("svc.test", target.addr);
  lab.AddName("chain.test", target.addr);
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_TRUE(lab.StartSquid(squid, 3128, {}));
  StartDnsmasq(lab, dns, {"/local.test/" + target.addr, "/learned.test/" + other.addr});

  lab.RunInClient([&] {
    ClientResolvesThrough(dns);
    CRset rset;
    rset.dns_remote_names.push_back(Name("svc.test"));
    rset.dns_remote_names.push_back(Name("chain.test"));
    PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080));
    PROXY_SERVER* https = rset.proxies.Add(Proxy("squid", PROXY_SERVER::kHttps, squid.addr, 3128));
    ROUTING_RULE viaDante = Rule("svc through dante", ROUTING_RULE::kTunnel);
    viaDante.targets.push_back(Name("svc.test"));
    viaDante.via.type = VIA::kProxy;
    viaDante.via.proxy = socks;
    ROUTING_RULE viaSquid = Rule("chain through squid", ROUTING_RULE::kTunnel);
    viaSquid.targets.push_back(Name("chain.test"));
    viaSquid.via.type = VIA::kProxy;
    viaSquid.via.proxy = https;
    ROUTING_RULE learned = Rule("learned name refused", ROUTING_RULE::kBlock);
    learned.targets.push_back(Name("learned.test"));
    rset.rules.push_back(viaDante);
    rset.rules.push_back(viaSquid);
    rset.rules.push_back(learned);
    InstallProduct(&rset);

    NetproxyProcess np;
    ASSERT_TRUE(np.Start());
    // The pseudo answer comes back from the server the program asked.
    dnstest::Reply pseudo = dnstest::AskA(dns.addr, "svc.test");
    EXPECT_EQ(dns.addr + ":53", pseudo.from);
    EXPECT_EQ(0u, pseudo.a.rfind("247.", 0)) << pseudo.a;

    struct Case {
      const char* name;
      int status;
      std::string peer;    // who reached the target
      bool pseudo;         // the program got a pseudo address
    };
    const std::vector<Case> cases = {
        {"svc.test", 0, dante.addr, true},
        {"chain.test", 0, squid.addr, true},
        {"local.test", 0, lab.Client().addr, false},
        {"learned.test", 56, "", false},  // refused by a name learned from the answer
    };
    for (const auto& c : cases) {
      std::string out;
      int status = RunProgram({kCurl, "-s", "--max-time", "20", "-w", "\nip=%{remote_ip}\n",
                               std::string("http://") + c.name + ":" + std::to_string(kHttpPort) + "/"},
                              &out);
      EXPECT_EQ(c.status, Outcome(status)) << c.name << "\n" << out << np.Log();
      if (!c.peer.empty()) EXPECT_NE(std::string::npos, out.find("peer=" + c.peer + "\n")) << c.name << out;
      if (c.status == 0) EXPECT_EQ(c.pseudo, out.find("ip=247.") != std::string::npos) << c.name << out;
    }
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
  // The HTTPS proxy was asked for the name, not for an address.
  EXPECT_NE(std::string::npos, lab.SquidAccessLog(squid).find("CONNECT chain.test:8080")) << lab.SquidAccessLog(squid);
}

TEST_F(NetproxyE2e, DisabledSendsNewFlowsDirectAndKeepsPseudoAddressesWorking) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& dns = lab.AddHost("dns");
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  lab.AddName("svc.test", target.addr);
  StartDnsmasq(lab, dns, {"/svc.test/" + target.addr});

  lab.RunInClient([&] {
    ClientResolvesThrough(dns);
    CRset rset;
    rset.dns_remote_names.push_back(Name("svc.test"));
    PROXY_SERVER* socks = rset.proxies.Add(Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080));
    ROUTING_RULE all = Rule("everything through dante", ROUTING_RULE::kTunnel);
    all.via.type = VIA::kProxy;
    all.via.proxy = socks;
    rset.rules.push_back(all);
    InstallProduct(&rset);
    NetproxyProcess np;
    ASSERT_TRUE(np.Start());

    const std::string byName = "http://svc.test:" + std::to_string(kHttpPort) + "/";
    std::string out;
    ASSERT_EQ(0, RunProgram({kCurl, "-s", "--max-time", "20", "-w", "ip=%{remote_ip}", byName}, &out)) << np.Log();
    EXPECT_NE(std::string::npos, out.find("peer=" + dante.addr + "\n")) << out;
    const std::string pseudo = out.substr(out.find("ip=") + 3);
    ASSERT_EQ(0u, pseudo.rfind("247.", 0)) << out;

    SetDisabled(true);
    struct Case {
      std::string url;
      std::string peer;
    };
    const std::vector<Case> cases = {
        {"http://" + target.addr + ":" + std::to_string(kHttpPort) + "/", lab.Client().addr},
        {"http://" + pseudo + ":" + std::to_string(kHttpPort) + "/", lab.Client().addr},
    };
    for (const auto& c : cases) {
      Fetch f = Get(kCurl, c.url);
      EXPECT_EQ(0, f.status) << c.url << np.Log();
      EXPECT_NE(std::string::npos, f.body.find("peer=" + c.peer + "\n")) << c.url << f.body;
    }
    SetDisabled(false);
    Fetch again = Get(kCurl, byName);
    EXPECT_NE(std::string::npos, again.body.find("peer=" + dante.addr + "\n")) << again.body;
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
}

// Whether a file holds the target's pattern download of `size` bytes
// (byte i is i % 251), compared a block of whole periods at a time.
bool HoldsPattern(const std::string& path, size_t size) {
  constexpr size_t kBlock = 251 * 4096;
  std::vector<char> pattern(kBlock), got(kBlock);
  for (size_t i = 0; i < kBlock; ++i) pattern[i] = static_cast<char>(i % 251);
  std::ifstream in(path, std::ios::binary);
  size_t total = 0;
  while (in) {
    in.read(got.data(), static_cast<std::streamsize>(kBlock));
    size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (std::memcmp(got.data(), pattern.data(), n) != 0) return false;
    total += n;
  }
  return total == size;
}

TEST_F(NetproxyE2e, AuthenticatedChainCarriesABulkDownloadAndARefusedProxyIsLoggedOnce) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& squid = lab.AddHost("squid");
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {.password = true}));
  ASSERT_TRUE(lab.StartSquid(squid, 3128, {.auth = SquidOptions::kBasic}));

  lab.RunInClient([&] {
    CRset rset;
    PROXY_SERVER socksHop = Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080);
    PROXY_SERVER httpsHop = Proxy("squid", PROXY_SERVER::kHttps, squid.addr, 3128);
    for (PROXY_SERVER* p : {&socksHop, &httpsHop}) {
      p->auth_methods = {PROXY_SERVER::kAuthPassword};
      p->username = PeerLab::kUser;
      p->password = PeerLab::kPassword;
    }
    PROXY_CHAIN* chain = rset.chains.AddNew();
    chain->name = "dante then squid";
    chain->proxies = {rset.proxies.Add(socksHop), rset.proxies.Add(httpsHop)};
    PROXY_SERVER* refusing = rset.proxies.Add(Proxy("nobody", PROXY_SERVER::kSocks5, dante.addr, 1081));
    ROUTING_RULE refused = Rule("refusing proxy", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", 8081);
    refused.via.type = VIA::kProxy;
    refused.via.proxy = refusing;
    ROUTING_RULE chained = Rule("chain", ROUTING_RULE::kTunnel);
    chained.via.type = VIA::kChain;
    chained.via.chain = chain;
    rset.rules.push_back(refused);
    rset.rules.push_back(chained);
    InstallProduct(&rset);
    NetproxyProcess np;
    ASSERT_TRUE(np.Start());

    constexpr size_t kSize = 100u << 20;
    const std::string url = "http://" + target.addr + ":" + std::to_string(kHttpPort) + "/data/" + std::to_string(kSize);
    ASSERT_EQ(0, RunProgram({kCurl, "-s", "--max-time", "240", "-o", "/tmp/download", url}, nullptr, 260)) << np.Log();
    EXPECT_TRUE(HoldsPattern("/tmp/download", kSize));
    ::unlink("/tmp/download");

    Fetch f = Get(kCurl, "http://" + target.addr + ":8081/");
    EXPECT_NE(0, f.status);
    EXPECT_TRUE(f.body.empty()) << f.body;
    CControlClient stats;
    std::vector<SVC_STAT_LOG_ENTRY> log;
    WaitFor([&] {
      log = stats.Log();
      return !log.empty();
    });
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(target.addr, log[0].target);
    EXPECT_EQ(8081u, log[0].port);
    EXPECT_EQ("nobody", log[0].route_name);
    EXPECT_EQ(kCurl, log[0].app_path);
    EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
  });
}

// A target that speaks first, echoes until the program's end of stream and
// then has the last word: "ready\n", the echo, "done\n".
constexpr int kTalkerPort = 7100;
constexpr const char* kTalker = "echo ready && cat && echo done";

// Connects to the talker and checks every stage of its exchange, `payload`
// bytes out, the last word only with `lastWord` (a proxy that closes both
// ways at the program's end drops it); the descriptor stays open until
// `whileOpen` has looked at the connection (after the echo, before the end
// of stream).
void TalkThrough(const std::string& addr, size_t payload, bool lastWord, const std::function<void()>& whileOpen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kTalkerPort);
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << std::strerror(errno);
  char banner[6];
  ASSERT_TRUE(RecvAll(fd, banner, sizeof banner));
  EXPECT_EQ("ready\n", std::string(banner, sizeof banner));
  std::string out(payload, '\0');
  for (size_t i = 0; i < payload; ++i) out[i] = static_cast<char>('a' + i % 23);
  std::thread writer([&] { SendAll(fd, out.data(), out.size()); });
  std::string back(payload, '\0');
  bool echoed = RecvAll(fd, back.data(), back.size());
  writer.join();
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(back == out) << "the echo differs";
  whileOpen();
  // The program's end reaches the target, whose answer to it still arrives.
  ASSERT_EQ(0, ::shutdown(fd, SHUT_WR));
  std::string tail;
  char buf[64];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) tail.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(lastWord ? "done\n" : "", tail);
  ::close(fd);
}

TEST_F(NetproxyE2e, TunnelledFlowsCarryEarlyBytesHalfClosesAndTheirCounts) {
  ZLV_PEER_LAB(lab);
  const auto& target = lab.AddHost("target");
  const auto& dante = lab.AddHost("dante");
  const auto& squid = lab.AddHost("squid");
  const auto& tiny = lab.AddHost("tiny");
  ASSERT_TRUE(lab.StartServer(target, kTalkerPort,
                              {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(kTalkerPort) + ",fork,reuseaddr",
                               std::string("SYSTEM:") + kTalker},
                              "talker"));
  ASSERT_TRUE(lab.StartHttpTarget(target, kHttpPort));
  ASSERT_TRUE(lab.StartDante(dante, 1080, {}));
  ASSERT_TRUE(lab.StartSquid(squid, 3128, {}));
  ASSERT_TRUE(lab.StartTinyproxy(tiny, 8888, {}));

  lab.RunInClient([&] {
    struct Case {
      const char* name;
      std::vector<PROXY_SERVER> hops;
      bool halfClose;  // the proxies carry the program's end on to the target (squid closes both ways)
    };
    const PROXY_SERVER socks = Proxy("dante", PROXY_SERVER::kSocks5, dante.addr, 1080);
    const PROXY_SERVER connect = Proxy("squid", PROXY_SERVER::kHttps, squid.addr, 3128);
    const std::vector<Case> cases = {
        {"socks5", {socks}, true},
        {"http connect", {connect}, false},
        {"socks5 then http connect", {socks, connect}, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      CRset rset;
      PROXY_CHAIN* chain = rset.chains.AddNew();
      chain->name = c.name;
      for (const PROXY_SERVER& hop : c.hops) chain->proxies.push_back(rset.proxies.Add(hop));
      ROUTING_RULE talk = Rule("talk", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", kTalkerPort);
      talk.via.type = VIA::kChain;
      talk.via.chain = chain;
      // A plain HTTP proxy has its requests rewritten on the way.
      ROUTING_RULE web = Rule("web", ROUTING_RULE::kTunnel, RULE_PROGRAM::kFilePath, "", kHttpPort);
      web.via.type = VIA::kProxy;
      web.via.proxy = rset.proxies.Add(Proxy("tiny", PROXY_SERVER::kHttp, tiny.addr, 8888));
      rset.rules.push_back(talk);
      rset.rules.push_back(web);
      InstallProduct(&rset);
      NetproxyProcess np;
      ASSERT_TRUE(np.Start());
      CControlClient stats;

      constexpr size_t kPayload = 300 * 1024;
      TalkThrough(target.addr, kPayload, c.halfClose, [&] {
        std::vector<SVC_STAT_CONNECTION> conns;
        EXPECT_TRUE(WaitFor([&] {
          conns = stats.Connections();
          return conns.size() == 1 && conns[0].sent == static_cast<long long>(kPayload) &&
                 conns[0].received == static_cast<long long>(6 + kPayload);
        })) << (conns.empty() ? "no connection listed" : "sent " + std::to_string(conns[0].sent) + ", received " +
                                                              std::to_string(conns[0].received));
        if (conns.size() == 1) {
          EXPECT_EQ(target.addr, conns[0].target);
          EXPECT_EQ(static_cast<uint32_t>(kTalkerPort), conns[0].port);
          EXPECT_EQ(c.name, conns[0].route_name);
        }
      });
      EXPECT_TRUE(WaitFor([&] { return stats.Counts().connections == 0; }));
      SVC_STAT_COUNTS counts = stats.Counts();
      EXPECT_EQ(static_cast<long long>(kPayload), counts.sent);
      EXPECT_EQ(static_cast<long long>(6 + kPayload + (c.halfClose ? 5 : 0)), counts.received);

      Fetch f = Get(kCurl, "http://" + target.addr + ":" + std::to_string(kHttpPort) + "/");
      EXPECT_EQ(0, f.status);
      EXPECT_NE(std::string::npos, f.body.find("peer=" + tiny.addr + "\n")) << f.body;
      EXPECT_TRUE(stats.Log().empty()) << stats.Log().back().error;
      EXPECT_EQ(0, np.Stop(SIGTERM)) << np.Log();
    }
  });
}

}  // namespace
