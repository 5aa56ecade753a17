// What every benchmark prints and measures the same way: the machine's
// load average (figures mean little without it), seconds since a point of
// the steady clock, and the best of several rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

namespace tulk_test {

using bench_clock = std::chrono::steady_clock;

inline double seconds_since(bench_clock::time_point t0) {
  return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

template <class Fn>
double best_of(int rounds, Fn&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) best = std::min(best, f());
  return best;
}

inline void print_load_average() {
  std::ifstream la("/proc/loadavg");
  std::string a, b, c;
  la >> a >> b >> c;
  std::cout << "load average: " << a << ' ' << b << ' ' << c << '\n';
}

}  // namespace tulk_test
