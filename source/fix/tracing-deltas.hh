// The deltas and position fixes of the tracing commands, built from the
// shown path (an add_edge_ from the current to the target position, both
// ends included) and from the current node.
//
// An end of the path is an existing node when its link names one node
// (first id set, second 0); a link of two ids is a place on an edge piece,
// both 0 a free end. New nodes are counted in path order, without an
// existing left end node.
//
// Threads: pure functions, any thread. Errors: none.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "fix/fix-pos.hh"
#include "fix/position.hh"

namespace tulk::fix {

struct path_fixes {
  FixPos cur, tgt;
  friend constexpr bool operator==(const path_fixes&, const path_fixes&) noexcept = default;
};

// Extend goes on from the far end, Branch stays at the start; both clear
// the target.
path_fixes extend_fixes(const delta<add_edge_>& path);
path_fixes branch_fixes(const delta<add_edge_>& path);

// Attach needs at least 2 nodes and a right end on the graph: the root
// records where the patch is to join.
bool path_attachable(const delta<add_edge_>& path);
// Attach: the current position at the patch's start, the target where the
// patch is meant to join.
path_fixes attach_fixes(const delta<add_edge_>& path);
// The path as a patch of the given node type (at most 31; other bits
// kept), linked at its start when the path starts on the graph, its last
// node a root "attach@" the right link.
delta<add_patch_> attach_delta(const delta<add_edge_>& path, std::int32_t type);
// "root=attach@" the right link's first id, then "-" and the second when
// it is set; only the second when the first is 0.
std::string attach_root_text(const link_id& right);

// The end state "state=" text on node n at the current position.
delta<add_prop_> end_state_delta(node_id n, const Position& cur, std::string_view state);

// The search's intensity window for a channel value range [min, max] and
// the transfer fractions lo, hi. Catalog ranges are fractions of full
// scale already, the search's own scale.
std::array<double, 2> connect_window(const std::array<double, 2>& range, double lo, double hi);

}  // namespace tulk::fix
