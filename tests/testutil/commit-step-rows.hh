// The steps of own commits, as the commit benchmarks print them: each row a
// name and the seconds that step of commit i took, from the submission's
// records (tulk::commit_steps), the times the commands were given and
// their finishing steps ended, and the peer's arrival times of the COMMITs
// (all on one clock). A step whose marks are missing counts 0. The rows
// refer to the vectors given, which must outlive them. The proofreader
// filters what it staged before the hand-off back to the GUI thread: with
// `filter`, that step has a row of its own.
//
//   const auto arrivals = commit_arrivals(peer, recs.size());
//   for (const auto& r : commit_step_rows("start step", keys, ends, recs, arrivals, false))
//     print(r.name, r.of(i));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include "fix/commit-steps.hh"

namespace tulk_test {

struct commit_step_row {
  const char* name;
  std::function<double(std::size_t)> of;
};

inline std::vector<commit_step_row> commit_step_rows(
    const char* first, const std::vector<tulk::commit_steps::clock_type::time_point>& keys,
    const std::vector<tulk::commit_steps::clock_type::time_point>& ends, const std::vector<tulk::commit_steps>& recs,
    const std::vector<tulk::commit_steps::clock_type::time_point>& arrivals, bool filter) {
  using S = tulk::commit_steps;
  using tp = S::clock_type::time_point;
  const auto secs = [](tp a, tp b) {
    return a == tp{} || b == tp{} ? 0.0 : std::chrono::duration<double>(b - a).count();
  };
  std::vector<commit_step_row> rows{
      {first, [&, secs](std::size_t i) { return secs(keys[i], recs[i].at[S::started]); }},
      {"GUI -> io hand-off", [&](std::size_t i) { return recs[i].between(S::started, S::in_fiber); }},
      {"encode", [&](std::size_t i) { return recs[i].between(S::in_fiber, S::encoded); }},
      {"COMMIT issued", [&](std::size_t i) { return recs[i].between(S::encoded, S::sent); }},
      {"write -> peer has it", [&, secs](std::size_t i) { return secs(recs[i].at[S::sent], arrivals[i]); }},
      {"peer -> reply read", [&, secs](std::size_t i) { return secs(arrivals[i], recs[i].at[S::replied]); }},
      {"catch-up", [&](std::size_t i) { return recs[i].between(S::replied, S::caught_up); }},
      {"staging", [&](std::size_t i) { return recs[i].between(S::caught_up, S::staged); }},
  };
  if (filter) rows.push_back({"filter", [&](std::size_t i) { return recs[i].between(S::staged, S::filtered); }});
  const S::step handed = filter ? S::filtered : S::staged;
  rows.push_back({"io -> GUI hand-off", [&, handed](std::size_t i) { return recs[i].between(handed, S::finishing); }});
  rows.push_back({"apply", [&](std::size_t i) { return recs[i].between(S::finishing, S::applied); }});
  rows.push_back(
      {"finishing after apply", [&, secs](std::size_t i) { return secs(recs[i].at[S::applied], ends[i]); }});
  return rows;
}

// The arrival times of the last k COMMITs at a scripted peer.
template <class Peer>
std::vector<tulk::commit_steps::clock_type::time_point> commit_arrivals(Peer& peer, std::size_t k) {
  std::vector<tulk::commit_steps::clock_type::time_point> v;
  for (const auto& r : peer.requests())
    if (r.tag == "COMMIT") v.push_back(r.received);
  if (v.size() < k) throw std::runtime_error("the peer saw fewer commits");
  return {v.end() - static_cast<std::ptrdiff_t>(k), v.end()};
}

}  // namespace tulk_test
