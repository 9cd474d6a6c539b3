// The main() of the Google Benchmark programs: their own usage first, then
// Google Benchmark's flags; --help and -h print both without running anything.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string_view>

namespace nimbulink::bench {

inline const char* usage_text = "";

inline void print_usage() {
  std::fputs(usage_text, stdout);
  benchmark::PrintDefaultHelp();
}

inline int run_benchmarks(int argc, char** argv, const char* usage) {
  usage_text = usage;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-h") {
      print_usage();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv, print_usage);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace nimbulink::bench
