// A load of many concurrent flows for the soak and the fault tests. Each
// flow is one TCP connection from the client namespace to the soak target,
// which greets it at once with the address it was reached from, takes a
// random upload and sends a random download of seeded bytes, and ends with a
// hash of what it received. The flow checks every byte and the hash, ends by
// closing, waiting for the target's close, or half-closing first, and is
// replaced at once by a new one. Every flow has a deadline; one that passes
// it counts as hung.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ruleset/rset.h"
#include "tests/support/peers.h"

namespace zlvtest {

// The routes a flow may take; the rule set routes them by target port.
enum class FlowKind { kDirect, kSocks5, kHttps, kSsh2, kChain };
inline constexpr int kFlowKinds = 5;
const char* FlowKindName(FlowKind k);
int SoakPort(FlowKind k);

// The soak target: serves every soak port on `addr` in one event loop.
// Meant as the body of a lab function server; never returns.
[[noreturn]] void ServeSoakTarget(const std::string& addr);

// How a flow ended.
enum class FlowEnd {
  kDone,      // every byte and the hash checked, closed in order
  kRefused,   // reset or closed before the target's greeting
  kReset,     // reset after the greeting
  kClosed,    // closed early after the greeting
  kMismatch,  // a byte, the greeting or the hash differed
  kHung,      // still open at its deadline (closed by the load)
};
inline constexpr int kFlowEnds = 6;
const char* FlowEndName(FlowEnd e);

struct KindCounts {
  uint64_t started = 0;
  std::array<uint64_t, kFlowEnds> ended{};
  uint64_t bytes = 0;                      // both ways, of finished flows
  std::map<std::string, uint64_t> via;     // greetings by the address the target saw
  std::vector<double> connect_ms;          // socket to greeting, of every greeted flow
  uint64_t Ended() const;
  uint64_t Done() const { return ended[0]; }
  uint64_t Failed() const { return Ended() - Done(); }
  uint64_t Greeted() const;  // greetings, through any address
};

struct LoadStats {
  std::array<KindCounts, kFlowKinds> kinds;
  int open = 0;                    // flows open at the snapshot
  uint64_t started = 0;            // flows opened so far, numbered from 0
  uint64_t oldest_open = 0;        // the number of the oldest flow still open (`started` when none is)
  KindCounts& operator[](FlowKind k) { return kinds[static_cast<int>(k)]; }
  const KindCounts& operator[](FlowKind k) const { return kinds[static_cast<int>(k)]; }
  uint64_t Done() const;
  uint64_t Count(FlowEnd e) const;
  uint64_t Ended() const;
  uint64_t Failed() const { return Ended() - Done(); }
  uint64_t Bytes() const;
  // The what-th quantile (0..1) of the connect times of every kind, or of
  // one; 0 when there are none.
  double ConnectQuantile(double what) const;
  double ConnectQuantile(double what, FlowKind kind) const;
  // `later` minus this, counters only.
  LoadStats Since(const LoadStats& earlier) const;
  // One line per kind, for failure messages and reports.
  std::string Text() const;
};

struct LoadOptions {
  std::string target;  // the soak target's address
  int concurrency = 1000;
  // Relative share of each kind among new flows; a zero weight opens none.
  std::array<int, kFlowKinds> weights = {1, 1, 1, 1, 1};
  size_t max_bytes = 64 * 1024;  // per direction and flow
  int deadline_seconds = 120;
  uint64_t seed = 1;
};

// Runs the flows in a thread of its own from Start until Drain.
class SoakLoad {
 public:
  explicit SoakLoad(LoadOptions options);
  ~SoakLoad();
  SoakLoad(const SoakLoad&) = delete;
  SoakLoad& operator=(const SoakLoad&) = delete;

  void Start();
  LoadStats Snapshot() const;
  // Waits until `done` holds for the counts (false when `seconds` pass first).
  bool WaitFor(const std::function<bool(const LoadStats&)>& done, int seconds) const;
  // Changes the mix of the flows opened from now on.
  void SetWeights(const std::array<int, kFlowKinds>& weights);
  // Opens no more flows and waits until the open ones have ended (each by
  // its deadline at the latest); the final counts.
  LoadStats Drain();

 private:
  struct Flow;
  void Run();
  bool Open(Flow& f);
  void End(Flow& f, FlowEnd how);
  void OnEvent(Flow& f, uint32_t events);
  bool Pump(Flow& f);

  LoadOptions o_;
  int epfd_ = -1;
  std::vector<std::unique_ptr<Flow>> flows_;
  std::atomic<bool> draining_{false};
  mutable std::mutex mutex_;  // guards stats_, open_ and o_.weights
  LoadStats stats_;
  std::set<uint64_t> open_;  // the numbers of the open flows
  uint64_t rng_;
  std::thread thread_;
};

// VmRSS (KiB), threads and open descriptors of a process.
struct Footprint {
  double rss_kib = 0;
  int threads = 0;
  int fds = 0;
};
Footprint MeasureProcess(pid_t pid);

// The least-squares slope of y over x; 0 with fewer than two points.
double Slope(const std::vector<double>& x, const std::vector<double>& y);

// The soak's peers in the lab: the target, dante (SOCKS5), squid (HTTPS
// CONNECT with Basic authentication) and sshd (SSH2 with a password).
struct SoakPeers {
  const PeerHost* target = nullptr;
  const PeerHost* dante = nullptr;
  const PeerHost* squid = nullptr;
  const PeerHost* ssh = nullptr;

  // Adds the hosts and starts the servers; call before the client part.
  bool Start(PeerLab& lab);
  // Fills `rset` with the rules routing each soak port its way (the chain is
  // dante, then squid); `squidPassword` is the one the service signs in to
  // squid with.
  void RuleSet(CRset& rset, const std::string& squidPassword = PeerLab::kPassword) const;
  LoadOptions Load(int concurrency) const;
};

// A soak: the load for `seconds`, the service's footprint sampled every
// `sampleSeconds`, then the drain.
struct SoakSample {
  double seconds;
  double flows;  // flows ended so far
  Footprint at;
};
struct SoakReport {
  LoadStats stats;
  std::vector<SoakSample> samples;
  double seconds = 0;
  // Resource slopes per 1,000 flows over the samples after the first
  // `warmup` ones (RSS in KiB, threads, descriptors).
  std::array<double, 3> SlopesPerThousandFlows(size_t warmup) const;
};
SoakReport RunSoak(const LoadOptions& load, pid_t service, int seconds, int sampleSeconds);

}  // namespace zlvtest
