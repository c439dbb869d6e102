// The published rule set: normalisation, rule matching, the pseudo-DNS
// decision, the spoof test and publication while readers evaluate.
#include "ruleset/rset_ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "dns/pseudo_dns.h"
#include "foundation/bsd_sockets.h"
#include "foundation/common.h"
#include "ruleset/rule_matcher.h"
#include "tests/support/rset_builders.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// Nested rather than joined with &&, because a compiler without __has_feature could not parse the
// inner test. The macro gates the check that a released rule set's memory is really gone.
#define ZLV_HAVE_ASAN 1
#endif
#endif

namespace {

using zlvtest::Ip;
using zlvtest::Name;
using zlvtest::Range;
using zlvtest::Subnet;

// These three helpers fill their structs by position, so reordering fields in RULE_PORT or
// RULE_PROGRAM would silently shift the values. A single port leaves from and to at 0 and a range
// leaves port at 0; is_range tells a matcher which of them to read.
RULE_PORT Port(uint32_t p) { return {false, p, 0, 0, ""}; }
RULE_PORT Ports(uint32_t from, uint32_t to) { return {true, 0, from, to, ""}; }
RULE_PROGRAM Prog(uint32_t type, const char* value) { return {type, value, ""}; }

// The case tables brace-initialise this by position, so the field order matters. The defaults make
// {"any"} an enabled block rule with three empty lists, which accepts any TCP flow that reaches
// it.
struct RuleSpec {
  const char* name;
  uint32_t action = ROUTING_RULE::kBlock;
  std::vector<RULE_PROGRAM> programs = {};
  std::vector<RULE_PORT> ports = {};
  std::vector<ADDR_RANGE> targets = {};
  bool disabled = false;
};

// A published (normalised) rule set, released when the holder goes.
struct RefDeleter {
  // Gives back one counted reference instead of deleting, since the object counts its holders.
  void operator()(CRsetRef* r) const { r->Release(); }
};
using RefPtr = std::unique_ptr<CRsetRef, RefDeleter>;

// The caller hands rs over and does not delete it, but may go on using the raw pointer while the
// returned holder lives. Normalize edits the rule set in place, so through that pointer a test
// sees the disabled rules gone and the subnets turned into ranges.
RefPtr Publish(CRset* rs) {
  RefPtr ref(new CRsetRef(rs));
  ref->Normalize();
  return ref;
}

// Builds the rule set from the table form and passes it to the overload above. The reference r is
// used only within its own iteration, so growth of the rule list cannot leave it stale.
RefPtr Publish(const std::vector<RuleSpec>& specs) {
  auto* rs = new CRset;
  for (const RuleSpec& s : specs) {
    ROUTING_RULE& r = rs->rules.emplace_back();
    r.name = s.name;
    r.action = s.action;
    r.programs = s.programs;
    r.ports = s.ports;
    // The spec holds a plain vector while the rule holds a CAddresses, hence a copy by iterators
    // instead of an assignment.
    r.targets.assign(s.targets.begin(), s.targets.end());
    r.disabled = s.disabled;
  }
  return Publish(rs);
}

TCP_ADDR Flow(const char* ip, uint16_t port) {
  TCP_ADDR t;
  t.ip = Ip(ip);
  t.port = port;
  return t;
}

// Seeds the name tables that the host name rows rely on: one pseudo address, one IPv4 reverse name
// and one IPv6 reverse name. The tables are reached through static calls, so they are set up and
// emptied around each test to keep names from leaking into the next one.
class RsetMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    CPseudoDns::Initialize();
    CReverseDns::Initialize();
    ASSERT_EQ(CPseudoDns::Lookup("www.Example.com"), 0xF7800001u);
    CReverseDns::Insert("Host.Corp", std::set<uint32_t>{0x0A090909});  // 10.9.9.9
    CIp6Set v6;
    IP_ADDR a = Ip("2001:db8::9");
    // The set is keyed by the 16 raw address bytes, so the address is copied out of IP_ADDR into
    // an array that can be a set element.
    std::array<unsigned char, 16> bytes;
    std::memcpy(bytes.data(), a.addr, 16);
    v6.insert(bytes);
    CReverseDns::Insert("v6.corp", v6);
  }
  void TearDown() override {
    CReverseDns::Cleanup();
    CPseudoDns::Cleanup();
  }
};

// Each row publishes its own small rule set and asks for the rule that one flow meets. Rows that
// expect null prove that a rule is passed over; rows with two rules prove that the search goes on
// to the next one.
TEST_F(RsetMatch, ApplyFiltersCases) {
  using A = ROUTING_RULE;
  using P = RULE_PROGRAM;
  const RuleSpec block{"block"};
  const RuleSpec udp{"udp", A::kBlockUdp};
  struct Case {
    const char* what;
    std::vector<RuleSpec> rules;
    const char* target;
    uint16_t port;
    const char* app;
    bool tcp;
    const char* expected;  // rule name, or null for no match
    const char* assumed = nullptr;  // a name the program's own lookup would give the target
  } cases[] = {
      {"UDP to port 53 is never matched", {udp}, "8.8.8.8", 53, "/bin/dig", false, nullptr},
      {"UDP to another port meets blockUDP", {udp}, "8.8.8.8", 54, "/bin/dig", false, "udp"},
      {"TCP to port 53 can match", {block}, "8.8.8.8", 53, "/bin/dig", true, "block"},
      {"TCP skips blockUDP", {udp}, "8.8.8.8", 80, "/bin/x", true, nullptr},
      {"UDP skips every other action",
       {block, {"direct", A::kDirect}, {"tunnel", A::kTunnel}},
       "8.8.8.8",
       80,
       "/bin/x",
       false,
       nullptr},
      {"UDP passes other actions to reach blockUDP", {block, udp}, "8.8.8.8", 80, "/bin/x", false, "udp"},
      {"loopback 127/8", {block}, "127.1.2.3", 80, "/bin/x", true, nullptr},
      {"loopback ::1", {block}, "::1", 80, "/bin/x", true, nullptr},
      {"loopback mapped", {block}, "::ffff:127.0.0.1", 80, "/bin/x", true, nullptr},
      {"128.0.0.1 is not loopback", {block}, "128.0.0.1", 80, "/bin/x", true, "block"},
      {"a disabled rule is gone", {{"off", A::kBlock, {}, {}, {}, true}, {"on"}}, "1.2.3.4", 80, "/x", true, "on"},
      {"first passing rule wins", {{"p80", A::kBlock, {}, {Port(80)}}, {"any"}}, "1.2.3.4", 81, "/x", true, "any"},
      {"empty lists match any TCP flow", {{"all", A::kDirect}}, "2001:db8::1", 1, "", true, "all"},
      // programs
      {"folder matches below it in any case",
       {{"f", A::kBlock, {Prog(P::kFolderPath, "/Applications/Tool")}}},
       "1.2.3.4", 80, "/applications/tool/Contents/MacOS/tool", true, "f"},
      {"folder is not a name prefix",
       {{"f", A::kBlock, {Prog(P::kFolderPath, "/Applications/Tool")}}},
       "1.2.3.4", 80, "/Applications/Toolbox/x", true, nullptr},
      {"folder does not match itself",
       {{"f", A::kBlock, {Prog(P::kFolderPath, "/Applications/Tool/")}}},
       "1.2.3.4", 80, "/Applications/Tool/", true, nullptr},
      {"file name in any folder and case",
       {{"n", A::kBlock, {Prog(P::kFileName, "Curl")}}},
       "1.2.3.4", 80, "/usr/local/bin/CURL", true, "n"},
      {"file name is whole",
       {{"n", A::kBlock, {Prog(P::kFileName, "curl")}}},
       "1.2.3.4", 80, "/usr/bin/curl2", true, nullptr},
      {"file name without folder",
       {{"n", A::kBlock, {Prog(P::kFileName, "curl")}}},
       "1.2.3.4", 80, "curl", true, "n"},
      {"file path in any case",
       {{"p", A::kBlock, {Prog(P::kFileName, "wget"), Prog(P::kFilePath, "/usr/bin/curl")}}},
       "1.2.3.4", 80, "/USR/BIN/Curl", true, "p"},
      {"file path is whole",
       {{"p", A::kBlock, {Prog(P::kFilePath, "/usr/bin/curl")}}},
       "1.2.3.4", 80, "/usr/bin/curl/x", true, nullptr},
      {"no wildcards in programs",
       {{"p", A::kBlock, {Prog(P::kFileName, "*")}}},
       "1.2.3.4", 80, "/usr/bin/curl", true, nullptr},
      {"a program list never matches an unknown program",
       {{"p", A::kBlock, {Prog(P::kFileName, "curl")}}},
       "1.2.3.4", 80, "", true, nullptr},
      // ports
      {"single port", {{"p", A::kBlock, {}, {Port(443), Ports(8000, 8080)}}}, "1.2.3.4", 443, "/x", true, "p"},
      {"range start", {{"p", A::kBlock, {}, {Port(443), Ports(8000, 8080)}}}, "1.2.3.4", 8000, "/x", true, "p"},
      {"range end", {{"p", A::kBlock, {}, {Port(443), Ports(8000, 8080)}}}, "1.2.3.4", 8080, "/x", true, "p"},
      {"past the range", {{"p", A::kBlock, {}, {Port(443), Ports(8000, 8080)}}}, "1.2.3.4", 8081, "/x", true,
       nullptr},
      {"other port", {{"p", A::kBlock, {}, {Port(443)}}}, "1.2.3.4", 444, "/x", true, nullptr},
      // address ranges
      {"v4 range start", {{"r", A::kBlock, {}, {}, {Range("10.0.0.5", "10.0.0.9")}}}, "10.0.0.5", 1, "/x", true, "r"},
      {"v4 range end", {{"r", A::kBlock, {}, {}, {Range("10.0.0.5", "10.0.0.9")}}}, "10.0.0.9", 1, "/x", true, "r"},
      {"v4 below range", {{"r", A::kBlock, {}, {}, {Range("10.0.0.5", "10.0.0.9")}}}, "10.0.0.4", 1, "/x", true,
       nullptr},
      {"v4 above range (unsigned order)", {{"r", A::kBlock, {}, {}, {Range("10.0.0.5", "10.0.0.9")}}}, "200.0.0.7",
       1, "/x", true, nullptr},
      {"mapped address counts as v4", {{"r", A::kBlock, {}, {}, {Range("10.0.0.5", "10.0.0.9")}}},
       "::ffff:10.0.0.6", 1, "/x", true, "r"},
      {"v4 subnet", {{"s", A::kBlock, {}, {}, {Subnet("192.168.1.77", 24)}}}, "192.168.1.255", 1, "/x", true, "s"},
      {"outside v4 subnet", {{"s", A::kBlock, {}, {}, {Subnet("192.168.1.0", 24)}}}, "192.168.2.0", 1, "/x", true,
       nullptr},
      {"v6 subnet", {{"s", A::kBlock, {}, {}, {Subnet("2001:db8::", 32)}}}, "2001:db8:ffff::1", 1, "/x", true, "s"},
      {"outside v6 subnet", {{"s", A::kBlock, {}, {}, {Subnet("2001:db8::", 32)}}}, "2001:db9::", 1, "/x", true,
       nullptr},
      {"v6 range by bytes", {{"r", A::kBlock, {}, {}, {Range("2001:db8::1:0", "2001:db8::2:0")}}}, "2001:db8::1:ffff",
       1, "/x", true, "r"},
      {"family must agree", {{"r", A::kBlock, {}, {}, {Range("::", "::ffff:ffff")}, false}}, "10.0.0.1", 1, "/x",
       true, nullptr},
      {"v6 target against v4 range", {{"r", A::kBlock, {}, {}, {Range("0.0.0.0", "255.255.255.255")}}},
       "2001:db8::1", 1, "/x", true, nullptr},
      // host names
      {"pseudo address name", {{"h", A::kBlock, {}, {}, {Name("*.example.com")}}}, "247.128.0.1", 1, "/x", true,
       "h"},
      {"pseudo address not handed out", {{"h", A::kBlock, {}, {}, {Name("*")}}}, "247.128.0.2", 1, "/x", true,
       nullptr},
      {"reverse name", {{"h", A::kBlock, {}, {}, {Name("HOST.*")}}}, "10.9.9.9", 1, "/x", true, "h"},
      {"no recorded name", {{"h", A::kBlock, {}, {}, {Name("*")}}}, "10.9.9.8", 1, "/x", true, nullptr},
      {"v6 reverse name", {{"h", A::kBlock, {}, {}, {Name("v6.corp")}}}, "2001:db8::9", 1, "/x", true, "h"},
      {"names then ranges in one list",
       {{"h", A::kBlock, {}, {}, {Name("nomatch"), Name("other"), Range("10.9.9.9", "10.9.9.9")}}},
       "10.9.9.9", 1, "/x", true, "h"},
      // a name the program would look up (the explainer's question)
      {"assumed name of an address", {{"h", A::kBlock, {}, {}, {Name("wanted.test")}}}, "10.9.9.8", 1, "/x", true,
       "h", "Wanted.Test"},
      {"learned names stay beside the assumed one", {{"h", A::kBlock, {}, {}, {Name("host.corp")}}}, "10.9.9.9", 1,
       "/x", true, "h", "other.test"},
      {"the assumed name alone stands behind a pseudo address", {{"h", A::kBlock, {}, {}, {Name("*.example.com")}}},
       "247.128.0.1", 1, "/x", true, nullptr, "other.test"},
      {"assumed name of a pseudo address", {{"h", A::kBlock, {}, {}, {Name("other.*")}}}, "247.128.0.2", 1, "/x",
       true, "h", "other.test"},
      {"all three lists must pass",
       {{"all", A::kBlock, {Prog(P::kFileName, "curl")}, {Port(443)}, {Name("host.corp")}}, {"rest", A::kDirect}},
       "10.9.9.9", 80, "/bin/curl", true, "rest"},
  };
  for (const Case& c : cases) {
    RefPtr ref = Publish(c.rules);
    // The result points into the rule set held by ref, so ref has to outlive the use of r below.
    const ROUTING_RULE* r = ref->ApplyFilters(Flow(c.target, c.port), c.app, c.tcp, c.assumed);
    // The text streamed after an expectation is evaluated only when it fails, so r->name is not
    // read here while r is null. The other branch can fail with a null r and therefore tests it in
    // the message.
    if (c.expected == nullptr)
      EXPECT_EQ(r, nullptr) << c.what << ": matched " << r->name;
    else
      EXPECT_TRUE(r && r->name == c.expected) << c.what << ": got " << (r ? r->name : "no rule");
  }
}

// The matching rules walked one by one, written straight from their meaning,
// against which the indexed matcher is checked on random rule sets.
const ROUTING_RULE* Reference(const CRset& rs, const TCP_ADDR& target, const std::string& app, bool tcp) {
  IP_ADDR ip = target.ip;
  if (!ip.is_v4 && CBsdSockets::IsIpMapped(ip.addr)) ip.SetV4(CBsdSockets::UnmapIp(ip.addr));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string path = lower(app);
  // Takes what follows the last slash, or the whole text when there is none: "curl" stays "curl",
  // while "/usr/bin/" gives an empty file name.
  const std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::list<std::string> names;
  if (ip.is_v4 && IsInPseudoRange(ip.v4())) {
    std::string n;
    if (CPseudoDns::Pseudo2Name(ip.v4(), n)) names.push_back(n);
  } else if (ip.is_v4) {
    CReverseDns::Lookup(ip.v4(), names);
  } else {
    CReverseDns::Lookup(ip.addr, names);
  }
  for (const ROUTING_RULE& r : rs.rules) {
    // Skips a rule whose kind does not suit the protocol. For TCP the right side is false, so a
    // kBlockUdp rule is skipped; for UDP it is true, so a rule with any other action is skipped.
    if ((r.action == ROUTING_RULE::kBlockUdp) != !tcp) continue;
    // The three lists follow one scheme: an empty list passes at once, otherwise one matching
    // entry is enough.
    bool portOk = r.ports.empty();
    for (const RULE_PORT& p : r.ports)
      portOk |= p.is_range ? (p.from <= target.port && target.port <= p.to) : p.port == target.port;
    bool progOk = r.programs.empty();
    for (const RULE_PROGRAM& p : r.programs) {
      const std::string v = lower(p.value);
      if (p.type == RULE_PROGRAM::kFilePath) progOk |= v == path;
      // The strict length test keeps a folder from matching its own path: "/opt/" matches "/opt/x"
      // but not "/opt/". The trailing slash added by normalisation keeps "/applications/tool/"
      // from matching "/applications/toolbox/x".
      if (p.type == RULE_PROGRAM::kFolderPath) progOk |= v.size() < path.size() && path.compare(0, v.size(), v) == 0;
      if (p.type == RULE_PROGRAM::kFileName) progOk |= v == file;
    }
    bool targetOk = r.targets.empty();
    for (const ADDR_RANGE& a : r.targets) {
      if (a.type == ADDR_RANGE::kRange && a.from.is_v4 == ip.is_v4) {
        targetOk |= ip.is_v4 ? (a.from.v4() <= ip.v4() && ip.v4() <= a.to.v4())
                             : (std::memcmp(a.from.addr, ip.addr, 16) <= 0 && std::memcmp(ip.addr, a.to.addr, 16) <= 0);
      } else if (a.type == ADDR_RANGE::kHostname) {
        // Neither side is lowered here, so ignoring case is left to patimat. One matching name
        // among those recorded is enough.
        for (const std::string& n : names) targetOk |= CCommon::patimat(a.hostname.c_str(), n.c_str());
      }
    }
    // Returning at the first rule that passes makes list order the priority, which an indexed
    // matcher has to preserve.
    if (portOk && progOk && targetOk) return &r;
  }
  return nullptr;
}

// Draws random rule sets and compares three answers for each flow: the walk above, a matcher built
// without its index, and ApplyFilters on the published set. If the first assertion fails, the
// shared matching tests are at fault; if only the second does, look at the index or at the checks
// ApplyFilters makes beforehand.
TEST_F(RsetMatch, IndexedMatchingAgreesWithTheRuleByRuleWalk) {
  CReverseDns::Insert("www.example.com", std::set<uint32_t>{0x5DB8D822});
  CReverseDns::Insert("mail.corp.example.net", std::set<uint32_t>{0x5DB8D822, 0x0A000001});
  CReverseDns::Insert("corp", std::set<uint32_t>{0x0A000002});
  // No loopback address belongs in this list: ApplyFilters leaves loopback flows unmatched, while
  // the reference walk has no such exemption and the two would disagree.
  const char* ips[] = {"93.184.216.34", "10.0.0.1", "10.0.0.2", "10.9.9.9", "10.200.0.1", "247.128.0.1",
                       "247.128.0.9", "2001:db8::9", "2001:db8::1:0", "::ffff:10.0.0.1", "192.168.1.1", "0.0.0.0",
                       "255.255.255.255"};
  const char* apps[] = {"/usr/bin/curl", "/Applications/Tool/Contents/MacOS/Tool", "/opt/app/bin/CURL", "", "curl",
                        "/usr/bin/", "/", "/opt/x"};
  const uint16_t flowPorts[] = {1, 22, 53, 80, 443, 8000, 8080, 8081, 65535};
  const char* patterns[] = {"*.example.com", "host.corp", "*corp*", "WWW.*", "?ost.corp", "*.net", "corp",
                            "mail.corp.example.net", "*", "*.corp.", "v6.CORP"};
  // The last pair runs backwards and contains no address, so a rule whose targets are just that
  // pair must not match.
  const std::pair<const char*, const char*> ranges[] = {
      {"10.0.0.0", "10.0.0.255"}, {"10.0.0.2", "10.0.0.2"}, {"93.184.216.0", "93.184.216.255"},
      {"0.0.0.0", "9.255.255.255"}, {"2001:db8::", "2001:db8::ff"}, {"2001:db8::1:0", "2001:db8::ffff:0"},
      {"10.0.0.9", "10.0.0.1"}};
  const std::pair<uint32_t, const char*> programs[] = {
      {RULE_PROGRAM::kFilePath, "/usr/bin/curl"}, {RULE_PROGRAM::kFolderPath, "/Applications/Tool"},
      {RULE_PROGRAM::kFolderPath, "/opt/"},       {RULE_PROGRAM::kFileName, "curl"},
      {RULE_PROGRAM::kFileName, "Tool"},          {RULE_PROGRAM::kFolderPath, ""},
      {RULE_PROGRAM::kFilePath, ""},              {RULE_PROGRAM::kFolderPath, "/"}};
  // A fixed seed makes a failing round repeatable. Plain remainders are used because the output of
  // mt19937 is set by the standard, while that of the library distributions may differ between
  // implementations.
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int matched = 0, compared = 0;
  for (int round = 0; round < 60; ++round) {
    auto* rs = new CRset;
    size_t count = 1 + pick(150);
    for (size_t i = 0; i < count; ++i) {
      ROUTING_RULE& r = rs->rules.emplace_back();
      r.name = "r" + std::to_string(i);
      r.action = static_cast<uint32_t>(pick(4));
      r.disabled = pick(10) == 0;
      // Three rules in four keep an empty port list; the others get one to three entries. A range
      // runs from 80 to somewhere in 8000-8199, so flow port 8000 is inside it each time, while
      // 8081 is inside only if the draw is at least 81.
      for (size_t k = pick(4) == 0 ? 1 + pick(3) : 0; k > 0; --k)
        r.ports.push_back(pick(2) ? Port(flowPorts[pick(std::size(flowPorts))]) : Ports(80, 8000 + pick(200)));
      for (size_t k = pick(3) == 0 ? 1 + pick(3) : 0; k > 0; --k) {
        auto [type, value] = programs[pick(std::size(programs))];
        r.programs.push_back(Prog(type, value));
      }
      // Half the rules get targets. Of those entries about half are ranges, a sixth subnets and a
      // third name patterns.
      for (size_t k = pick(2) == 0 ? 1 + pick(3) : 0; k > 0; --k) {
        if (pick(2)) {
          auto [from, to] = ranges[pick(std::size(ranges))];
          r.targets.push_back(Range(from, to));
        } else if (pick(3) == 0) {
          // The prefix runs from 0 to 32, so both the whole IPv4 space and a single address can
          // come up.
          r.targets.push_back(Subnet("10.0.0.0", static_cast<uint32_t>(pick(33))));
        } else {
          r.targets.push_back(Name(patterns[pick(std::size(patterns))]));
        }
      }
    }
    // Publishing has to come before the second matcher is built. Normalisation removes rules and
    // rewrites targets, and the assertions compare rule addresses, so both matchers must see the
    // same final list.
    RefPtr ref = Publish(rs);
    CRuleMatcher noIndex(rs->rules, 0);  // every test made rule by rule
    for (const char* ip : ips)
      for (const char* app : apps)
        for (uint16_t port : flowPorts)
          for (bool tcp : {true, false}) {
            TCP_ADDR flow = Flow(ip, port);
            const ROUTING_RULE* expected = Reference(*rs, flow, app, tcp);
            ASSERT_EQ(noIndex.Match(flow, app, tcp), expected)
                << ip << " " << port << " '" << app << "' tcp " << tcp << " round " << round;
            // UDP to port 53 is left out because ApplyFilters never matches it, a rule that
            // neither the reference walk nor Match applies.
            if (tcp || port != 53) {
              ASSERT_EQ(ref->ApplyFilters(flow, app, tcp), expected)
                  << ip << " " << port << " '" << app << "' tcp " << tcp << " round " << round;
            }
            matched += expected != nullptr;
            ++compared;
          }
  }
  // Guards against a run that proves nothing. Each round compares 13 addresses, 8 programs, 9
  // ports and 2 protocols, 1872 flows, so the 60 rounds make 112320 and more than 11232 of them
  // must match.
  EXPECT_GT(matched, compared / 10);  // the cases do exercise matches
  EXPECT_LT(matched, compared);
}

// Builds one rule set by hand, publishes it and then inspects it through the raw pointers to see
// what normalisation changed: disabled rules, empty proxy slots, folder endings, subnets and the
// DNS mode.
TEST(RsetPublish, NormalisationOnPublication) {
  auto* rs = new CRset;
  PROXY_SERVER* jump = rs->proxies.AddNew();
  jump->name = "jump";
  PROXY_SERVER* dflt = rs->proxies.AddNew();
  dflt->name = "dflt";
  rs->default_proxy = dflt;
  PROXY_CHAIN* chain = rs->chains.AddNew();
  chain->name = "c";
  // A null hop stands for the default proxy. Publication is expected to fill it in place, because
  // this chain is used by a tunnelling rule.
  chain->proxies = {jump, nullptr};
  PROXY_CHAIN* unused = rs->chains.AddNew();  // used by no tunnelling rule
  unused->proxies = {nullptr, jump};

  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // edits made through byChain and nets would be lost. Finish with each returned reference before
  // the next add, which may move the rules.
  auto add = [&](const char* name, uint32_t action, uint32_t via, bool disabled = false) -> ROUTING_RULE& {
    ROUTING_RULE& r = rs->rules.emplace_back();
    r.name = name;
    r.action = action;
    r.via.type = via;
    r.disabled = disabled;
    return r;
  };
  ROUTING_RULE& byChain = add("by chain", ROUTING_RULE::kTunnel, VIA::kChain);
  byChain.via.chain = chain;
  byChain.ports = {Port(22)};
  add("off", ROUTING_RULE::kBlock, VIA::kNone, true).targets.push_back(Name("*.corp"));
  add("by default", ROUTING_RULE::kTunnel, VIA::kProxy).programs = {Prog(RULE_PROGRAM::kFolderPath, "/opt"),
                                                                     Prog(RULE_PROGRAM::kFolderPath, "/usr/"),
                                                                     Prog(RULE_PROGRAM::kFilePath, "/bin/sh")};
  ROUTING_RULE& nets = add("nets", ROUTING_RULE::kBlock, VIA::kNone);
  nets.targets = {Subnet("10.1.2.3", 32), Subnet("10.1.2.3", 20), Subnet("10.1.2.3", 0), Subnet("10.1.2.3", 40),
                  Subnet("2001:db8:aa:bb::1", 64), Subnet("2001:db8::1", 127), Subnet("2001:db8::1", 0),
                  Subnet("2001:db8::1", 128)};
  rs->spoofed_ips = {Subnet("198.18.0.0", 15)};

  RefPtr ref = Publish(rs);
  std::vector<std::string> names;
  for (const ROUTING_RULE& r : rs->rules) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"by chain", "by default", "nets"}));
  EXPECT_FALSE(ref->need_reverse_dns);  // the only name target was in a disabled rule

  EXPECT_EQ(chain->proxies, (std::vector<PROXY_SERVER*>{jump, dflt}));
  EXPECT_EQ(unused->proxies[0], nullptr);
  // Port 80 passes over "by chain", which wants port 22, and the folder "/opt" accepts the
  // program. The rule was added with no proxy, so finding dflt in it shows that the empty slot was
  // filled.
  const ROUTING_RULE* byDefault = ref->ApplyFilters(Flow("1.2.3.4", 80), "/opt/tool", true);
  ASSERT_TRUE(byDefault);
  EXPECT_EQ(byDefault->name, "by default");
  EXPECT_EQ(byDefault->via.proxy, dflt);
  CProxyServers hops;
  std::string route;
  rs->rules[0].via.ProxyChain(hops, route);
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[1]->name, "dflt");

  // Folder values gain a trailing slash only if they lack one, and the file path stays as it was.
  const auto& p = rs->rules[1].programs;
  EXPECT_EQ(p[0].value, "/opt/");
  EXPECT_EQ(p[1].value, "/usr/");
  EXPECT_EQ(p[2].value, "/bin/sh");

  struct Expect {
    const char* from;
    const char* to;
  } ranges[] = {
      {"10.1.2.3", "10.1.2.3"},          {"10.1.0.0", "10.1.15.255"},
      {"0.0.0.0", "255.255.255.255"},    {"10.1.2.3", "10.1.2.3"},
      {"2001:db8:aa:bb::", "2001:db8:aa:bb:ffff:ffff:ffff:ffff"},
      {"2001:db8::", "2001:db8::1"},     {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1", "2001:db8::1"},
  };
  const CAddresses& t = rs->rules[2].targets;
  // Has to stop the test on a mismatch, since the loop uses the same index into both lists.
  ASSERT_EQ(t.size(), std::size(ranges));
  for (size_t i = 0; i < t.size(); ++i) {
    std::string from, to;
    EXPECT_EQ(t[i].type, ADDR_RANGE::kRange);
    CBsdSockets::InetNtoa(&t[i].from, &from);
    CBsdSockets::InetNtoa(&t[i].to, &to);
    EXPECT_EQ(from, ranges[i].from) << i;
    EXPECT_EQ(to, ranges[i].to) << i;
  }
  ASSERT_EQ(rs->spoofed_ips[0].type, ADDR_RANGE::kRange);
  EXPECT_EQ(rs->dns_mode, CRset::kDnsLocalThenRemote);  // local mode with a spoofed list
}

// Each temporary holder lives to the end of its full expression, so the flag is read before the
// rule set is released.
TEST(RsetPublish, ReverseDnsNeededOnlyForNameTargets) {
  EXPECT_FALSE(Publish({{"a", ROUTING_RULE::kBlock, {}, {}, {Range("1.1.1.1", "1.1.1.2")}}})->need_reverse_dns);
  EXPECT_TRUE(Publish({{"a"}, {"b", ROUTING_RULE::kBlock, {}, {}, {Name("x")}}})->need_reverse_dns);
}

// The rows pin down the order of the decision. A match in the remote list wins outright, even over
// the local list or a wpad name; then local names and a first label of exactly "wpad" refuse; what
// is left goes by the mode, where 0 refuses, 1 accepts and 2 accepts with a local try first.
TEST(RsetDns, NeedPseudoDns) {
  struct Case {
    uint32_t mode;
    std::vector<const char*> local, remote;
    bool spoofed;
    const char* name;
    bool pseudo;
    bool local_first;
  } cases[] = {
      {0, {}, {"*.onion"}, false, "abc.ONION", true, false},
      {0, {}, {"*.onion"}, false, "example.com", false, false},
      {1, {}, {}, false, "example.com", true, false},
      {2, {}, {}, false, "example.com", true, true},
      {0, {}, {}, true, "example.com", true, true},  // spoofed list: local first, then remote
      {1, {}, {}, false, "WPAD", false, false},
      {1, {}, {}, false, "wpad.corp", false, false},
      {1, {}, {}, false, "Wpad.", false, false},
      {1, {}, {}, false, "wpadx.corp", true, false},
      {1, {}, {}, false, "my.wpad", true, false},
      {1, {}, {"wpad*"}, false, "wpad.corp", true, false},
      {1, {"*.lan"}, {}, false, "nas.LAN", false, false},
      {2, {"*.corp"}, {"*.corp"}, false, "a.corp", true, false},  // the remote list comes first
  };
  for (const Case& c : cases) {
    auto* rs = new CRset;
    rs->dns_mode = c.mode;
    for (const char* n : c.local) rs->dns_local_names.push_back(Name(n));
    for (const char* n : c.remote) rs->dns_remote_names.push_back(Name(n));
    if (c.spoofed) rs->spoofed_ips.push_back(Subnet("198.18.0.0", 15));
    RefPtr ref = Publish(rs);
    // Starts as the opposite of the expected value, so a call that forgets to write the flag fails
    // the check. The flag is compared only when a pseudo address is wanted.
    bool localFirst = !c.local_first;
    EXPECT_EQ(ref->NeedPseudoDns(c.name, &localFirst), c.pseudo) << c.name << " mode " << c.mode;
    if (c.pseudo) EXPECT_EQ(localFirst, c.local_first) << c.name << " mode " << c.mode;
  }
}

TEST(RsetDns, IsSpoofed) {
  auto* rs = new CRset;
  rs->spoofed_ips = {Subnet("198.18.0.0", 15), Range("fd00::1", "fd00::9")};
  RefPtr ref = Publish(rs);
  struct Case {
    const char* ip;
    bool spoofed;
  } cases[] = {{"198.18.0.0", true}, {"198.19.255.255", true}, {"198.20.0.0", false}, {"198.17.255.255", false},
               {"fd00::1", true},    {"fd00::9", true},        {"fd00::a", false},     {"fd00::", false}};
  for (const Case& c : cases) EXPECT_EQ(ref->IsSpoofed(Ip(c.ip)), c.spoofed) << c.ip;
  EXPECT_FALSE(Publish(new CRset)->IsSpoofed(Ip("198.18.0.1")));
}

TEST(RsetDns, MatchHostNames) {
  std::list<std::string> names = {"a.example", "b.corp"};
  EXPECT_TRUE(CRsetRef::MatchHostNames("*.CORP", names));
  EXPECT_FALSE(CRsetRef::MatchHostNames("*.lan", names));
  // With no names there is nothing to compare, so even "*" fails.
  EXPECT_FALSE(CRsetRef::MatchHostNames("*", {}));
}

CRset* Generation(int n) {
  auto* rs = new CRset;
  ROUTING_RULE& r = rs->rules.emplace_back();
  r.name = "gen " + std::to_string(n);
  r.action = ROUTING_RULE::kBlock;
  r.targets.push_back(Subnet("10.0.0.0", 8));
  return rs;
}

TEST(RsetPublish, OldRuleSetLivesUntilItsLastReaderReleasesIt) {
  CRsetRef::Initialize();
  EXPECT_EQ(CRsetRef::GetUptodate(), nullptr);
  CRsetRef::SetUptodate(Generation(1));
  CRsetRef* reader = CRsetRef::GetUptodate();
  ASSERT_TRUE(reader);
  // One reference belongs to the publisher and one to this reader. Publishing the next generation
  // drops the publisher's, leaving 1 below, and the old rules remain usable until the reader lets
  // go.
  EXPECT_EQ(reader->RefCount(), 2);
  CRsetRef::SetUptodate(Generation(2));
  EXPECT_EQ(reader->RefCount(), 1);
  const ROUTING_RULE* r = reader->ApplyFilters(Flow("10.1.1.1", 80), "/x", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "gen 1");
  CRsetRef* current = CRsetRef::GetUptodate();
  EXPECT_EQ(current->rset->rules[0].name, "gen 2");
  current->Release();
  reader->Release();
#ifdef ZLV_HAVE_ASAN
  // Asks the sanitizer about the address without reading through it: poisoned memory shows that
  // the last Release freed the object.
  EXPECT_TRUE(__asan_address_is_poisoned(reader));
#endif

  // Cleanup drops the publisher's reference; a reader still holding one keeps it.
  reader = CRsetRef::GetUptodate();
  CRsetRef::Cleanup();
  EXPECT_EQ(CRsetRef::GetUptodate(), nullptr);
  EXPECT_EQ(reader->rset->rules[0].name, "gen 2");
  reader->Release();
}

// Eight readers take, use and release the current rule set while this thread replaces it 300
// times. The test looks for rules from the wrong generation and for references left behind.
TEST(RsetPublish, PublishingWhileEightThreadsEvaluate) {
  CRsetRef::Initialize();
  // Must come before the threads start, because the readers use the result of GetUptodate without
  // a null check.
  CRsetRef::SetUptodate(Generation(0));
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::atomic<long> evaluations{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        CRsetRef* ref = CRsetRef::GetUptodate();
        const ROUTING_RULE* r = ref->ApplyFilters(Flow("10.2.3.4", 443), "/usr/bin/curl", true);
        // The rule has to be the one inside the set this reader holds. A rule from any other
        // generation has a different address and counts as a mismatch.
        if (r == nullptr || r != &ref->rset->rules[0]) ++mismatches;
        ref->Release();
        ++evaluations;
      }
    });
  }
  for (int gen = 1; gen <= 300; ++gen) {
    CRsetRef::SetUptodate(Generation(gen));
    if (gen % 30 == 0) std::this_thread::yield();
  }
  while (evaluations.load() < 1000) std::this_thread::yield();
  // Set only after at least 1000 evaluations, so the test cannot pass with readers that hardly
  // ran. The threads capture locals by reference and must be joined before this function returns.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  CRsetRef* last = CRsetRef::GetUptodate();
  EXPECT_EQ(last->rset->rules[0].name, "gen 300");
  // The publisher's reference and this one. A reader that had kept a reference to the last
  // generation would raise the count.
  EXPECT_EQ(last->RefCount(), 2);
  last->Release();
  CRsetRef::Cleanup();
}

}  // namespace
