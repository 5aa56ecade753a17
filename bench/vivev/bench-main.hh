// The main of the tracing client's benchmarks: one run per size named on
// the command line (defaults without any), a failure on stderr with 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace vivev_bench {

template <class Bench>
int run_sizes(int argc, char** argv, std::vector<std::uint64_t> sizes, Bench&& bench) {
  if (argc > 1) sizes.clear();
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  try {
    for (const auto n : sizes) bench(n);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace vivev_bench
