// The kernel's verdicts against the service's own decision. Random rule sets
// (programs by path, folder and file name, address ranges of both families,
// ports and port ranges, host-name patterns, every action, disabled rules)
// are published and compiled into classes, and random flows are decided by
// the class evaluation the kernel program runs (platform/flow_class.h, the
// same source) and by DoProcessOutReq. Wherever the kernel leaves a flow to
// the system or refuses it, the service must have done the same.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "netproxy/flow_decision.h"
#include "netproxy/kernel_classes.h"
#include "platform/flow_class.h"
#include "ruleset/rset_ref.h"
#include "tests/support/namespace.h"
#include "tests/support/rset_builders.h"

namespace {

using namespace zlvtest;

const char* const kPaths[] = {"/usr/bin/curl",   "/USR/BIN/CURL", "/usr/bin/wget",        "/opt/app/bin/tool",
                              "/opt/app/tool",   "/opt/apps/tool", "/home/u/curl",        "/a",
                              "/opt/app/Tool",   "/usr/bin/app"};
const char* const kFilePaths[] = {"/usr/bin/curl", "/opt/app/tool", "/home/U/curl", "/usr/bin/"};
const char* const kFolders[] = {"/opt/app", "/opt/app/", "/usr", "/", "/OPT", ""};
const char* const kFileNames[] = {"curl", "TOOL", "wget", "app", ""};
const char* const kV4[] = {"10.0.0.1",    "10.0.0.5",        "10.0.1.0",        "10.255.255.255", "192.168.1.1",
                           "0.0.0.0",     "255.255.255.255", "247.128.0.1",     "127.0.0.1",      "10.0.0.0"};
const char* const kV6[] = {"fd00::1", "fd00::5", "2001:db8::1", "::ffff:10.0.0.1", "::1", "fd00:ffff::", "::"};
const char* const kPatterns[] = {"*.example.com", "a.example.com", "b*", "*", "x.other.org", "*.org"};
const char* const kLearnedNames[] = {"a.example.com", "b.example.com", "x.other.org", "c.example.net"};
const uint32_t kPortPool[] = {53, 80, 443, 1023, 1024, 8000, 8500, 9000, 65535, 0, 70000};

class Random {
 public:
  explicit Random(uint32_t seed) : gen_(seed) {}
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }
  bool Chance(int percent) { return Below(100) < percent; }
  template <typename T, size_t N>
  const T& Pick(const T (&a)[N]) {
    return a[Below(static_cast<int>(N))];
  }

 private:
  std::mt19937 gen_;
};

ADDR_RANGE RandomTarget(Random& r) {
  switch (r.Below(5)) {
    case 0:
      return Subnet(r.Pick(kV4), static_cast<uint32_t>(r.Below(33)));
    case 1:
      return Range(r.Pick(kV4), r.Pick(kV4));
    case 2:
      return Subnet(r.Pick(kV6), static_cast<uint32_t>(r.Below(129)));
    case 3:
      return r.Chance(20) ? Range(r.Pick(kV4), r.Pick(kV6)) : Range(r.Pick(kV6), r.Pick(kV6));
    default:
      return Name(r.Pick(kPatterns));
  }
}

ROUTING_RULE RandomRule(Random& r, PROXY_SERVER* proxy, int n) {
  ROUTING_RULE rule;
  rule.name = "rule " + std::to_string(n);
  rule.action = static_cast<uint32_t>(r.Below(4));
  if (rule.action == ROUTING_RULE::kTunnel) {
    rule.via.type = VIA::kProxy;
    rule.via.proxy = proxy;
  }
  rule.disabled = r.Chance(10);
  if (r.Chance(50)) {
    for (int i = 0, k = 1 + r.Below(3); i < k; ++i) {
      RULE_PROGRAM p;
      p.type = static_cast<uint32_t>(r.Below(3));
      p.value = p.type == RULE_PROGRAM::kFilePath   ? r.Pick(kFilePaths)
                : p.type == RULE_PROGRAM::kFolderPath ? r.Pick(kFolders)
                                                      : r.Pick(kFileNames);
      rule.programs.push_back(p);
    }
  }
  if (r.Chance(50)) {
    // Up to eight, past what the kernel holds for one rule.
    for (int i = 0, k = 1 + r.Below(8); i < k; ++i) {
      RULE_PORT p;
      p.is_range = r.Chance(50);
      if (p.is_range) {
        p.from = r.Pick(kPortPool);
        p.to = r.Pick(kPortPool);
      } else {
        p.port = r.Pick(kPortPool);
      }
      rule.ports.push_back(p);
    }
  }
  if (r.Chance(60))
    for (int i = 0, k = 1 + r.Below(8); i < k; ++i) rule.targets.push_back(RandomTarget(r));
  return rule;
}

// A flow's destination: the address pools, pseudo and loopback addresses in
// both forms, and addresses near the pools'.
std::string RandomHost(Random& r) {
  switch (r.Below(6)) {
    case 0:
      return r.Pick(kV4);
    case 1:
      return std::string("::ffff:") + r.Pick(kV4);
    case 2:
      return r.Pick(kV6);
    case 3:
      return r.Chance(50) ? "247.200.1.1" : "::ffff:247.200.1.1";
    case 4:
      return "10.0.0." + std::to_string(r.Below(8));
    default:
      return "fd00::" + std::to_string(r.Below(8));
  }
}

// The kernel's view of a destination: 16 bytes, IPv4 as IPv4-mapped.
void ToFlow(const std::string& host, zlv_flow* f) {
  IP_ADDR ip;
  ASSERT_TRUE(CBsdSockets::InetAddr(host.c_str(), &ip)) << host;
  if (ip.is_v4)
    CBsdSockets::MapIp(ip.v4(), f->addr);
  else
    std::memcpy(f->addr, ip.addr, 16);
}

TEST(KernelEquivalence, KernelVerdictsAgreeWithTheServicesDecision) {
  // Private paths, so that no control socket of this machine is ever asked
  // for a tunnel: a tunnelled flow fails its decision here, which a wrong
  // "leave alone" would show.
  ZLV_IN_NAMESPACE({}, [] {
    CPseudoDns::Initialize();
    CReverseDns::Initialize();
    CRsetRef::Initialize();
    Random r(20261216);
    // Names learned for some destinations, as DNS answers leave them.
    std::set<std::string> learned;
    for (const char* host : {"10.0.0.1", "10.0.0.5", "fd00::1", "192.168.1.1", "10.0.0.3"}) {
      IP_ADDR ip;
      ASSERT_TRUE(CBsdSockets::InetAddr(host, &ip));
      const char* name = kLearnedNames[learned.size() % 4];
      if (ip.is_v4) {
        CReverseDns::Insert(name, std::set<uint32_t>{ip.v4()});
      } else {
        std::array<unsigned char, 16> a;
        std::memcpy(a.data(), ip.addr, 16);
        CReverseDns::Insert(name, CIp6Set{a});
      }
      learned.insert(host);
    }

    int counts[3] = {0, 0, 0};
    for (int set = 0; set < 400; ++set) {
      const bool published = !r.Chance(5);
      if (published) {
        auto* rset = new CRset();
        PROXY_SERVER* proxy = rset->proxies.Add(PROXY_SERVER{});
        proxy->name = "proxy";
        proxy->type = PROXY_SERVER::kSocks5;
        proxy->host = "10.9.9.9";
        proxy->port = 1080;
        rset->default_proxy = proxy;
        for (int i = 0, n = 1 + r.Below(30); i < n; ++i) rset->rules.push_back(RandomRule(r, proxy, i));
        CRsetRef::SetUptodate(rset);
      } else {
        CRsetRef::Cleanup();
      }
      CRsetRef* ref = CRsetRef::GetUptodate();
      zlv_config cfg{};
      cfg.rules = ref != nullptr;
      cfg.disabled = r.Chance(15);
      cfg.names_unknown = r.Chance(10);

      for (int i = 0; i < 60; ++i) {
        const std::string path = r.Pick(kPaths);
        const std::string host = RandomHost(r);
        uint32_t port = r.Chance(15) ? 53 : r.Pick(kPortPool);
        if (port == 0 || port > 65535) port = 1 + static_cast<uint32_t>(r.Below(65535));
        zlv_flow f{};
        ToFlow(host, &f);
        f.port = static_cast<uint16_t>(port);
        f.tcp = r.Chance(70);
        f.learned = learned.count(host) != 0 || (host.rfind("::ffff:", 0) == 0 && learned.count(host.substr(7)));
        zlv_class c{};
        const bool classified = ref != nullptr && r.Chance(90);
        if (classified) CKernelClasses::Compile(ref->rset->rules, path, &c);
        const int verdict = zlv_decide(&cfg, classified ? &c : nullptr, &f);
        ++counts[verdict];
        if (verdict == ZLV_SERVICE) continue;  // always safe

        CZlvProcessOutReq req(-1, nullptr, nullptr, 200, 200);
        int result = -1, err = 0;
        std::string directIp, tunnelIp, tunnelPort;
        const bool skip = cfg.disabled || ref == nullptr;
        const bool ok = req.DoProcessOutReq(skip, ref, host.c_str(), std::to_string(port).c_str(), path, f.tcp,
                                            &result, &directIp, &tunnelIp, &tunnelPort, &err);
        const int expected = verdict == ZLV_LEAVE ? CZlvProcessOutReq::kDirect : CZlvProcessOutReq::kRefuse;
        ASSERT_TRUE(ok && result == expected)
            << "rule set " << set << ", flow " << i << ": " << path << " -> " << host << ":" << port
            << (f.tcp ? " TCP" : " UDP") << (cfg.disabled ? " (disabled)" : "") << ": the kernel says "
            << (verdict == ZLV_LEAVE ? "leave alone" : "refuse") << ", the service " << (ok ? result : -err);
      }
      if (ref != nullptr) ref->Release();
    }
    // Each verdict came up often enough for the comparison to mean something.
    EXPECT_GT(counts[ZLV_LEAVE], 2000);
    EXPECT_GT(counts[ZLV_REFUSE], 1000);
    EXPECT_GT(counts[ZLV_SERVICE], 2000);
    CRsetRef::Cleanup();
    CReverseDns::Cleanup();
  });
}

// The compiled class of a program holds the rules its path can meet, in
// order, and stops with "to the service" where the kernel's bounds end.
TEST(KernelEquivalence, ClassesKeepRuleOrderAndEndInTheServiceWhereTheyOverflow) {
  CRoutingRules rules;
  ROUTING_RULE forCurl;
  forCurl.action = ROUTING_RULE::kBlock;
  RULE_PROGRAM curl;
  curl.type = RULE_PROGRAM::kFileName;
  curl.value = "curl";
  forCurl.programs.push_back(curl);
  ROUTING_RULE manyPorts;
  manyPorts.action = ROUTING_RULE::kDirect;
  for (uint32_t p = 1; p <= ZLV_MAX_PORTS + 1; ++p) {
    RULE_PORT port;
    port.port = p;
    manyPorts.ports.push_back(port);
  }
  rules = {forCurl, manyPorts};
  ROUTING_RULE direct;
  direct.action = ROUTING_RULE::kDirect;
  for (int i = 0; i < ZLV_MAX_RULES; ++i) rules.push_back(direct);
  struct Case {
    const char* path;
    uint32_t nrules;
    uint8_t first;  // the first rule's verdict
  };
  const Case cases[] = {{"/usr/bin/curl", ZLV_MAX_RULES, ZLV_REFUSE}, {"/usr/bin/wget", ZLV_MAX_RULES, ZLV_SERVICE}};
  for (const Case& k : cases) {
    zlv_class c{};
    CKernelClasses::Compile(rules, k.path, &c);
    EXPECT_EQ(k.nrules, c.nrules) << k.path;
    EXPECT_EQ(k.first, c.rules[0].action) << k.path;
    // The overflowing rule and the end of the class go to the service.
    const zlv_rule& last = c.rules[c.nrules - 1];
    EXPECT_EQ(ZLV_SERVICE, last.action) << k.path;
    EXPECT_EQ(1, last.any_target) << k.path;
  }
}

}  // namespace
