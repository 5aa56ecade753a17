// The moments one own commit passes on its way from the start step to the
// finishing step, for the benchmarks that look for where its time goes. A
// session holds a pointer to one record, null unless a benchmark sets it;
// each step then writes its clock reading, otherwise it costs one test.
//
//   tulk::commit_steps steps;
//   session->record_steps(&steps);  // the proofreader: priv._steps = &steps
//   steps.clear();
//   ... one command, awaited ...
//   steps.between(tulk::commit_steps::sent, tulk::commit_steps::replied)
//
// Ownership: the caller owns the record and keeps it alive while a commit
// may write it. Threads: each step is written on the thread that reaches it
// (GUI, io, pool); the caller reads the record after the finishing step,
// which is ordered after every write through the commit's own hand-offs.
// A step a commit does not take keeps its earlier reading: clear() first.
// Errors: none.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace tulk {

struct commit_steps {
  using clock_type = std::chrono::steady_clock;
  enum step : std::size_t {
    started,     // GUI: the start step handed the submission to the io thread
    in_fiber,    // io: the submission's first step runs
    encoded,     // the delta encoded
    sent,        // COMMIT handed to the connection
    replied,     // its reply read, the fiber resumed
    caught_up,   // the catch-up done (or found unneeded)
    staged,      // the own change staged
    filtered,    // the proofreader's filter pass done
    finishing,   // GUI: the finishing step begins
    applied,     // GUI: the staged changes applied
    count
  };

  std::array<clock_type::time_point, count> at{};

  void clear() noexcept { at.fill({}); }
  void mark(step s) noexcept { at[s] = clock_type::now(); }
  // Seconds from a to b; 0 when either was not reached.
  double between(step a, step b) const noexcept {
    if (at[a] == clock_type::time_point{} || at[b] == clock_type::time_point{}) return 0;
    return std::chrono::duration<double>(at[b] - at[a]).count();
  }
};

inline void mark_step(commit_steps* s, commit_steps::step st) noexcept {
  if (s != nullptr) s->mark(st);
}

}  // namespace tulk
