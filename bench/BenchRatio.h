// Shared main for the benchmark programs: runs the registered benchmarks with
// the usual console table, then prints each benchmark's time as a multiple of
// its yardstick's, measured in the same run (a shared, noisy machine makes
// bare times meaningless; ratios hold). With --benchmark_repetitions the
// median stands for a benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RatioOptions {
  // The line above the ratio table.
  std::string title = "Time as a multiple of the yardstick's (same run):";
  // The yardsticks a benchmark is compared with (none for the yardsticks themselves).
  std::function<std::vector<std::string>(const std::string& name)> yardsticksOf;
  // CPU time instead of wall time (for benchmarks that do not wait on peers).
  bool cpuTime = false;
};

// One yardstick for every other benchmark.
inline std::function<std::vector<std::string>(const std::string&)> Against(std::string yardstick) {
  return [yardstick](const std::string& name) {
    return name == yardstick ? std::vector<std::string>{} : std::vector<std::string>{yardstick};
  };
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(RatioOptions options)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), options_(std::move(options)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      if (run.run_type == Run::RT_Iteration && run.iterations == 0) continue;
      const std::string& name = run.run_name.function_name;
      if (!median && medians_.count(name)) continue;
      if (!seconds_.count(name)) order_.push_back(name);
      const double adjusted = options_.cpuTime ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      seconds_[name] = adjusted / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (median) medians_[name] = true;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (!options_.yardsticksOf) return;
    std::printf("\n%s\n", options_.title.c_str());
    for (const std::string& name : order_) {
      for (const std::string& yard : options_.yardsticksOf(name)) {
        auto y = seconds_.find(yard);
        if (y == seconds_.end() || y->second <= 0) continue;
        std::printf("  %-36s %12s  %8.2fx  %s\n", name.c_str(), Format(seconds_[name]).c_str(),
                    seconds_[name] / y->second, yard.c_str());
      }
    }
  }

 private:
  static std::string Format(double s) {
    char buf[32];
    if (s >= 1e-3)
      std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
    else if (s >= 1e-6)
      std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
    else
      std::snprintf(buf, sizeof buf, "%.1f ns", s * 1e9);
    return buf;
  }

  RatioOptions options_;
  std::map<std::string, double> seconds_;
  std::map<std::string, bool> medians_;
  std::vector<std::string> order_;
};

// Runs every registered benchmark and prints the ratio table; use as main's body.
inline int RunWithRatios(int argc, char** argv, RatioOptions options) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(options));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
