// A console reporter that remembers the mean throughput and the mean of every
// counter of every benchmark, so that a benchmark can print its figure as a
// ratio against a peer measured in the same run.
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
      if (r.error_occurred) continue;
      // A benchmark run once has no aggregates: its one run stands for the mean.
      bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (!single && !mean) continue;
      for (const auto& [k, v] : r.counters) counters_[r.run_name.function_name + "/" + k] = v;
      auto it = r.counters.find("bytes_per_second");
      if (mean && it != r.counters.end()) rates_[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Mean bytes per second of the benchmark registered under `name`; 0 when it
  // did not run or failed.
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

  // Mean of the counter "<benchmark>/<counter>"; 0 when it was not reported.
  double Counter(const std::string& key) const {
    auto it = counters_.find(key);
    return it == counters_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> counters_;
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
