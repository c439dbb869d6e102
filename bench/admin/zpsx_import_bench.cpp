// Importing large generated settings documents: one proxy and one chain for
// every four rules, rules that tunnel through them with programs, ports and
// target hosts. The import time should grow in step with the document.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "admin/zpsx_import.h"

namespace {

// Needs `rules` to be a multiple of 16: below 4 the modulo by `proxies` would divide by zero, and
// the chains rely on a proxy count divisible by 4. Proxies and chains are written before the rules
// that refer to them by name.
std::string Document(int rules) {
  const int proxies = rules / 4;
  const int chains = rules / 4;
  static const char* const kTypes[] = {"HTTPS", "SOCKS5", "SOCKS4", "HTTP"};
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZPSX version=\"1.1\">\n<proxies>\n";
  for (int i = 0; i < proxies; ++i) {
    const std::string n = std::to_string(i);
    const char* type = kTypes[i % 4];
    // Keeps the last octet within 1 to 250 and carries into the third, so proxy 250 gets 10.1.1.1.
    x += "<proxy name=\"proxy " + n + "\" comment=\"office " + n + "\" type=\"" + type + "\" host=\"10.1." +
         std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\" port=\"" + std::to_string(1080 + i % 1000) +
         "\"";
    if (i % 4 == 1) x += " authentication=\"password\" username=\"user" + n + "\" password=\"secret" + n + "\"";
    if (i == 0) x += " isDefault=\"true\"";
    x += "/>\n";
  }
  x += "</proxies>\n<chains>\n";
  for (int i = 0; i < chains; ++i) {
    // Two hops that end in a non-HTTP proxy, so every chain is valid.
    const int a = (i * 4 + 1) % proxies;
    // With a proxy count divisible by 4, wrapping keeps the remainder by 4, so `a` stays a SOCKS5
    // entry and `b` a SOCKS4 one. With 1024 proxies, chain 256 wraps to proxies 1 and 2.
    const int b = (i * 4 + 2) % proxies;
    x += "<chain name=\"chain " + std::to_string(i) + "\" comment=\"two hops\"><proxy name=\"proxy " +
         std::to_string(a) + "\"/><proxy name=\"proxy " + std::to_string(b) + "\"/></chain>\n";
  }
  x += "</chains>\n<rules>\n";
  static const char* const kActions[] = {"tunnelThroughProxy", "tunnelThroughProxy", "allowDirectConnection", "block"};
  for (int i = 0; i < rules; ++i) {
    const std::string n = std::to_string(i);
    const char* action = kActions[i % 4];
    x += "<rule name=\"rule " + n + "\" comment=\"generated\" action=\"" + action + "\" isDisabled=\"false\">";
    // Only the two tunnelling actions name a target: rule 4 uses proxy 1 and rule 5 uses chain 1.
    if (i % 4 == 0) x += "<proxyOrChain name=\"proxy " + std::to_string(i / 4 % proxies) + "\"/>";
    if (i % 4 == 1) x += "<proxyOrChain name=\"chain " + std::to_string(i / 4 % chains) + "\"/>";
    x += "<programs><program type=\"filePath\" value=\"/Applications/App" + n +
         ".app/Contents/MacOS/app\"/><program type=\"fileName\" value=\"tool" + n + "\" comment=\"cli\"/></programs>";
    x += "<targetPorts><portOrRange isRange=\"false\" value=\"443\"/><portOrRange isRange=\"true\" value=\"" +
         std::to_string(8000 + i % 1000) + "-" + std::to_string(9000 + i % 1000) + "\"/></targetPorts>";
    x += "<targetHosts><addressRange type=\"IPAddressOrSubnet\" value=\"10." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256) + ".0/24\"/><addressRange type=\"IPAddressRange\" value=\"172.16.0.20 - 172.16.0.10\"/>"
         "<addressRange type=\"hostname\" value=\"*.corp" + n + ".example\"/></targetHosts>";
    x += "</rule>\n";
  }
  x += "</rules>\n<DNS value=\"resolveNamesRemotely\" namesToResolveLocally=\"*.local, intranet\" "
       "spoofedIPAddresses=\"198.18.0.0/15\"/>\n</ZPSX>\n";
  return x;
}

void BM_ImportZpsx(benchmark::State& state) {
  const int rules = static_cast<int>(state.range(0));
  // Built before the loop so that generation is not timed; freeing each imported rule set is.
  const std::string xml = Document(rules);
  for (auto _ : state) {
    std::string err;
    std::unique_ptr<CRset> rs(ImportZpsx(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, &err));
    // Comparing the rule count keeps a failed or partial import from being reported as a fast one.
    if (!rs || rs->rules.size() != static_cast<size_t>(rules)) {
      state.SkipWithError(("import failed: " + err).c_str());
      break;
    }
  }
  state.counters["rules"] = rules;
  state.counters["bytes"] = static_cast<double>(xml.size());
}
// Each size doubles the last, so linear growth shows as doubled time. The largest document is
// roughly 11 MB; 32768 rules would exceed `kZpsxMaxDocumentSize` and be refused.
BENCHMARK(BM_ImportZpsx)->Arg(4096)->Arg(8192)->Arg(16384)->ArgName("rules")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
