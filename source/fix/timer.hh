// tulk::timer<N>: debug timing of N consecutive phases of one job.
//
// Ending phase i adds the time since the last end (or the construction) to
// phase i. Printed: "0:<us>us 1:<us>us ..." in whole microseconds. A plain
// value; one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <ostream>

namespace tulk {

template <std::size_t N>
class timer {
 public:
  using clock = std::chrono::steady_clock;

  timer() noexcept : _start(clock::now()) {}

  void end(std::size_t phase) noexcept {
    const auto now = clock::now();
    _phases[phase] += now - _start;
    _start = now;
  }
  const std::array<clock::duration, N>& phases() const noexcept { return _phases; }

  friend std::ostream& operator<<(std::ostream& os, const timer& t) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i) os << ' ';
      os << i << ':' << std::chrono::duration_cast<std::chrono::microseconds>(t._phases[i]).count() << "us";
    }
    return os;
  }

 private:
  clock::time_point _start;
  std::array<clock::duration, N> _phases{};
};

}  // namespace tulk
