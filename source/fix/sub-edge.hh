// tulk::fix::get_sub_edge: the stretch of one edge between two editing
// positions (the current and the target one), which Delete, Examine and
// their enabling states act on.
//
// The result is (edge id, index of the first position on it, index of the
// second); {0, 0, 0} when there is none. An index is the node index on the
// edge (the fraction is dropped); a vertex is index 0 on an edge whose left
// end it is, else N-1 when it is the right end. Two vertices name a stretch
// only when exactly one edge joins them (two joining edges, or a loop back
// to the same vertex, name none).
//
//   auto r = model.lock_read();
//   if (const sub_edge s = get_sub_edge(cur, tgt, r); s.edge) ...
//
// Threads: works on the caller's view and takes no lock of its own, so a
// caller that holds the read lock may call it. Errors: none; positions
// naming what the model lacks give no stretch.
#pragma once

#include <cstdint>

#include "fix/graph/edge-model.hh"
#include "fix/position.hh"

namespace tulk::fix {

struct sub_edge {
  std::uint32_t edge = 0;
  std::uint32_t cur_index = 0;
  std::uint32_t tgt_index = 0;

  friend constexpr bool operator==(const sub_edge&, const sub_edge&) noexcept = default;
};

sub_edge get_sub_edge(const Position& cur, const Position& tgt, const edge_model::view& v);

}  // namespace tulk::fix
