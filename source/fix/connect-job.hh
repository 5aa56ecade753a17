// tulk::fix::ConnectJob: the record of one Connect (a path search between
// the current and the target position). The session keeps the newest one;
// the search and its continuation share it, so the flag the search polls
// outlives the session's replacement of the job.
//
// Threads: the positions and the attempt are written before the search
// starts and only read after; cancelled is set on the GUI thread (an
// atomic exchange) and read by the search on the worker pool.
#pragma once

#include <atomic>
#include <cstdint>

#include "fix/position.hh"

namespace tulk::fix {

struct ConnectJob {
  std::atomic<std::uint8_t> cancelled{0};  // 1 once a newer Connect supersedes it
  Position current;
  Position target;
  std::uint32_t attempt = 0;
};

inline bool same_position(const Position& a, const Position& b) noexcept {
  return a.position == b.position && a.x == b.x && a.y == b.y && a.z == b.z && a.flags == b.flags;
}

// The attempt of a search between cur and tgt after prev (null before the
// first): one more between the very same positions, else 0.
inline std::uint32_t next_attempt(const ConnectJob* prev, const Position& cur, const Position& tgt) noexcept {
  if (!prev || !same_position(prev->current, cur) || !same_position(prev->target, tgt)) return 0;
  return prev->attempt + 1;
}

}  // namespace tulk::fix
