// tulk::fix::FixPos and the fixing of positions: where the current and the
// target position of a desktop client go once a change is in the model.
//
// A FixPos is a plain pair {kind, value}: fix_keep leaves the position to
// its anchor, fix_new_node names the node value + the first new node id
// of the client's own accepted commit, fix_node the node value, fix_clear
// (and any other kind) empties the position. The functions read a
// committed model view the caller holds (reader, loader or updater); they
// take no lock and keep nothing.
//
//   Position p = fix_pos(cur, cur_fix, up, up.own_commit());
//   anchor_id a = anchor_of(model, p, up);     // later: fix_pos(p, a, up)
//
// Threads: any thread holding a lock of the model. Errors: none; a node,
// edge or vertex the model lacks gives a position off the graph at the old
// point (flags 1), an unknown kind or node 0 the empty position.
#pragma once

#include <cstdint>

#include "fix/graph/edge-model.hh"
#include "fix/position.hh"

namespace tulk::fix {

struct FixPos {
  enum : std::uint32_t { fix_keep = 0, fix_new_node = 1, fix_clear = 2, fix_node = 3 };
  std::uint32_t kind = fix_keep;
  std::uint32_t value = 0;

  friend constexpr bool operator==(const FixPos&, const FixPos&) noexcept = default;
};

// The place of node n (a vertex, or its index on its edge) with its point;
// off the graph at p's point when the model lacks it.
Position locate_node(const Position& p, node_id n, const edge_model::view& v);

// p carried out by f; first is the own commit's first new node id.
Position fix_pos(const Position& p, FixPos f, const edge_model::view& v, node_id first);

// p re-placed on its anchor: a node anchor moves to that node's place, any
// other anchor (a place between nodes, or none) leaves p as it is.
Position fix_pos(const Position& p, const anchor_id& a, const edge_model::view& v);

// The anchor of p in the committed model; empty when p is off the graph or
// names an edge or vertex the model lacks.
anchor_id anchor_of(const edge_model& m, const Position& p, const edge_model::view& v);

// The node a position names: the node at its index on its edge, or its
// vertex's id; 0 off the graph or when the model lacks the edge.
node_id node_at(const Position& p, const edge_model::view& v);

}  // namespace tulk::fix
