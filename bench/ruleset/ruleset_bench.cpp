// Rule matching over a large published rule set and pseudo-address lookups.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dns/pseudo_dns.h"
#include "ruleset/rset_ref.h"

namespace {

IP_ADDR V4(uint32_t v) {
  IP_ADDR ip;
  ip.SetV4(v);
  return ip;
}

// 1,000 rules in four kinds that a flow of /Applications/Browser.app to
// 93.184.216.34:443 (recorded as www.example.net) does not meet: rules
// limited to other ports, to other programs, to other address ranges and to
// other host-name patterns; the last rule matches.
CRset* ThousandRules(bool lastMatches) {
  auto* rs = new CRset;
  PROXY_SERVER* p = rs->proxies.AddNew();
  p->name = "proxy";
  for (int i = 0; i < 1000; ++i) {
    ROUTING_RULE& r = rs->rules.emplace_back();
    r.name = "rule " + std::to_string(i);
    // Actions cycle by 3 and the kinds below by 4, so each pairing of the two comes round once in
    // 12 rules.
    r.action = static_cast<uint32_t>(i % 3);  // tunnel, direct, block
    // Only tunnel rules carry a via. They share the one proxy entry held by rs, so that entry has
    // to stay in place as long as the rules do.
    if (r.action == ROUTING_RULE::kTunnel) {
      r.via.type = VIA::kProxy;
      r.via.proxy = p;
    }
    switch (i % 4) {
      case 0:
        // Neither entry covers 443: rule 4 asks for port 1004 or for 20004 to 20104. The leading
        // flag tells a single port from a range.
        r.ports = {{false, static_cast<uint32_t>(1000 + i), 0, 0, ""}, {true, 0, 20000u + i, 20100u + i, ""}};
        break;
      case 1:
        r.programs = {{RULE_PROGRAM::kFilePath, "/Applications/App" + std::to_string(i) + ".app/Contents/MacOS/app", ""},
                      {RULE_PROGRAM::kFolderPath, "/opt/vendor" + std::to_string(i), ""},
                      {RULE_PROGRAM::kFileName, "tool" + std::to_string(i), ""}};
        break;
      case 2: {
        ADDR_RANGE a;
        a.type = ADDR_RANGE::kSubnet;
        a.ip = V4(0x0A000000u + (static_cast<uint32_t>(i) << 8));
        a.prefix_len = 24;
        r.targets.push_back(a);
        ADDR_RANGE b;
        b.type = ADDR_RANGE::kRange;
        b.from = V4(0xAC100000u + static_cast<uint32_t>(i) * 16);
        b.to = V4(0xAC100000u + static_cast<uint32_t>(i) * 16 + 15);
        r.targets.push_back(b);
        break;
      }
      default: {
        ADDR_RANGE h;
        h.type = ADDR_RANGE::kHostname;
        h.hostname = "*.corp" + std::to_string(i) + ".example";
        r.targets.push_back(h);
        h.hostname = "intranet" + std::to_string(i);
        r.targets.push_back(h);
        // 443 is the flow's own port, so the port cannot exclude this rule; only the host names
        // can.
        r.ports = {{false, 443, 0, 0, ""}};
        break;
      }
    }
  }
  ROUTING_RULE& last = rs->rules.emplace_back();
  last.name = "last";
  last.action = ROUTING_RULE::kDirect;
  // Without criteria the last rule takes any flow. Limited to port 1 it refuses 443 as well, so
  // the flow meets none of the 1,001 rules.
  if (!lastMatches) last.ports = {{false, 1, 0, 0, ""}};
  return rs;
}

void BM_ApplyFilters1000(benchmark::State& state) {
  CPseudoDns::Initialize();
  CReverseDns::Initialize();
  // The target is passed as a bare address; this record supplies the name that the host-name
  // patterns are meant to be tried on.
  CReverseDns::Insert("www.example.net", std::set<uint32_t>{0x5DB8D822});
  CRsetRef* ref = new CRsetRef(ThousandRules(state.range(0) != 0));
  // Done before the loop, so that only ApplyFilters is timed.
  ref->Normalize();
  TCP_ADDR target;
  target.ip = V4(0x5DB8D822);  // 93.184.216.34
  target.port = 443;
  const std::string app = "/Applications/Browser.app/Contents/MacOS/Browser";
  for (auto _ : state) benchmark::DoNotOptimize(ref->ApplyFilters(target, app, true));
  ref->Release();
  CReverseDns::Cleanup();
  CPseudoDns::Cleanup();
}
BENCHMARK(BM_ApplyFilters1000)->Arg(0)->Arg(1)->ArgName("last_matches");

// Names are built ahead of the timed loops, which then pay for the lookup and not for making
// strings.
std::vector<std::string> MakeNames(size_t n, const char* prefix) {
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i) + ".example.com");
  return names;
}

void BM_PseudoLookupKnown(benchmark::State& state) {
  CPseudoDns::Initialize();
  std::vector<std::string> names = MakeNames(100000, "host");
  // Each name is looked up once untimed, so the timed lookups meet names already seen.
  for (const auto& n : names) CPseudoDns::Lookup(n.c_str());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CPseudoDns::Lookup(names[i].c_str()));
    if (++i == names.size()) i = 0;
  }
  CPseudoDns::Cleanup();
}
BENCHMARK(BM_PseudoLookupKnown);

void BM_PseudoLookupNew(benchmark::State& state) {
  CPseudoDns::Initialize();
  // One name per iteration: i++ below has no wrap, so fewer names would run past the end, and a
  // repeated name would no longer be new.
  std::vector<std::string> names = MakeNames(static_cast<size_t>(state.max_iterations), "new");
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(CPseudoDns::Lookup(names[i++].c_str()));
  CPseudoDns::Cleanup();
}
// The fixed count also fixes how many names are built and looked up, one million, so runs stay
// comparable.
BENCHMARK(BM_PseudoLookupNew)->Iterations(1000000);

void BM_Pseudo2Name(benchmark::State& state) {
  CPseudoDns::Initialize();
  std::vector<std::string> names = MakeNames(100000, "host");
  std::vector<uint32_t> ips;
  // The addresses come from Lookup itself, so each one timed below was handed out for a name.
  for (const auto& n : names) ips.push_back(CPseudoDns::Lookup(n.c_str()));
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CPseudoDns::Pseudo2Name(ips[i], out));
    if (++i == ips.size()) i = 0;
  }
  CPseudoDns::Cleanup();
}
BENCHMARK(BM_Pseudo2Name);

}  // namespace

BENCHMARK_MAIN();
