// dropped_at_stop: what long pool work of a conversion (an encode, a slice
// read, a sweep) throws once the run's stop token is requested. A forced
// stop takes no result any more, so the work gives up instead of making
// the run wait for it; whatever it left unfinished is redone by the next
// run (nothing of it was recorded).
//
//   for (...) { throw_if_stopped(stop); ... }
//
// Threads: the token may be requested on any thread; the check is a read.
#pragma once

#include <stdexcept>
#include <stop_token>

namespace tulk::convert {

class dropped_at_stop : public std::runtime_error {
 public:
  dropped_at_stop() : std::runtime_error("dropped at a stop") {}
};

inline void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw dropped_at_stop();
}
inline void throw_if_stopped(const std::stop_source& stop) {
  if (stop.stop_requested()) throw dropped_at_stop();
}

}  // namespace tulk::convert
