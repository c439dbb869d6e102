// Answering a program's query with a pseudo address, as the UDP flow threads
// do for every query of a name the proxy resolves.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns/dns_proto.h"
#include "netproxy/dns_req.h"
#include "dns/pseudo_dns.h"
#include "ruleset/rset_ref.h"

namespace {

std::vector<unsigned char> Query(const std::string& name, uint16_t id) {
  std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00, 0, 1,
                                  0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<unsigned char>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

CRsetRef* RemoteRuleSet() {
  auto* rs = new CRset;
  rs->dns_mode = CRset::kDnsRemote;
  for (const char* pattern : {"*.corp.example", "intranet", "*.lan"}) {
    ADDR_RANGE a;
    a.type = ADDR_RANGE::kHostname;
    a.hostname = pattern;
    rs->dns_local_names.push_back(a);
  }
  auto* ref = new CRsetRef(rs);
  ref->Normalize();
  return ref;
}

void Run(benchmark::State& state, bool newNames) {
  CPseudoDns::Initialize();
  CReverseDns::Initialize();
  CRsetRef* ref = RemoteRuleSet();
  CProcessOutDnsReq req;
  std::vector<unsigned char> buf(dns::kMaxMessage);
  std::vector<unsigned char> fixed = Query("www.example.com", 0x1234);
  long n = 0;
  for (auto _ : state) {
    std::vector<unsigned char> q = newNames ? Query("host" + std::to_string(n++) + ".example.com", 0x1234) : fixed;
    std::memcpy(buf.data(), q.data(), q.size());
    int len = static_cast<int>(q.size());
    bool answered = req.CheckProcessReq(ref, buf.data(), len);
    if (!answered) state.SkipWithError("query was not answered");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  ref->Release();
  CReverseDns::Cleanup();
  CPseudoDns::Cleanup();
}

// The same name again and again: the pseudo address is already known.
void BM_CheckProcessReq_KnownName(benchmark::State& state) { Run(state, false); }
// A new name every time: each query hands out a new pseudo address.
void BM_CheckProcessReq_NewName(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_CheckProcessReq_KnownName);
BENCHMARK(BM_CheckProcessReq_NewName)->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
