// A console reporter that remembers the mean throughput of every benchmark,
// so that a benchmark can print its figure as a ratio against a peer measured
// in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zlvbench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "mean") continue;
      rates_[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Mean bytes per second of the benchmark registered under `name`; 0 when it
  // did not run or failed.
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
};

// benchmark::Initialize with the repetitions of the benchmarks interleaved in
// random order, so that warm-up and drift of the machine hit a benchmark and
// its peer alike.
inline void Initialize(int* argc, char** argv) {
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.assign(argv, argv + *argc);
  args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(argc, args.data());
}

}  // namespace zlvbench
