#pragma once
// A console reporter that keeps the median time of each benchmark, so that a driver can print the
// ratio of a measured path to its raw floor from the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchsupport {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double median(const std::string& name) const {
    const auto found = medians_.find(name);
    return found != medians_.end() ? found->second : 0.0;
  }

  // Prints "<what>: <measured / floor> (goal <= <goal>)" when both were measured.
  void printRatio(const char* what, const std::string& measured, const std::string& floor, double goal) const {
    const double a = median(measured);
    const double b = median(floor);
    if (a > 0 && b > 0) std::printf("%s: %.3f (goal <= %.1f)\n", what, a / b, goal);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace benchsupport
