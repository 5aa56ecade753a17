// The proofreading searches and the graph report: where work continues
// (seed selection, next node, next error) and a text on the state of the
// whole model.
//
// All are pure functions of the committed model: the caller holds the
// model's read lock for the whole call and passes a view. They change
// nothing and run on the caller's thread.
//
// Every candidate a search weighs gives one trace line "rank distance
// @node" ("%u %lf @%u\n") on standard error, debug switch or not; a search
// collects its lines and writes them once when it ends.
//
// An annotation whose node has left the model is skipped (a deleted node
// may leave its property behind). A position naming an edge or vertex the
// model lacks is a broken invariant and throws std::out_of_range.
//
//   auto r = model.lock_read();
//   tulk::node_id next = tulk::find_next_error(r, cur_node, cur_point);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"

namespace tulk {

// A random node with pending work (an unexamined node or an open end),
// drawn by seed; with errors_first an open error with no work around it
// comes first. 0 when there is no work. Prints the debug line
// "2random seed <node>/<count>" when it draws.
node_id get_seed_pos_random(const edge_model::view& model, bool errors_first, std::uint64_t seed);

// The nearest place with pending work seen from the current node (0 when
// the user stands on no node) and point: open ends and frontier nodes
// first, then open errors, deferred errors and unfinished end states.
node_id find_next_node(const edge_model::view& model, node_id cur, const node_attr& cur_point);

// The same, within the box (min x, y, z, max x, y, z, world units) shrunk
// by 6 on every side and outside the skipped nodes; annotations count only
// as open errors and only with include_errors.
node_id find_next_node(const edge_model::view& model, node_id cur, const node_attr& cur_point,
                       bool include_errors, const std::unordered_set<node_id>& skipped,
                       const std::array<double, 6>& box);

// The annotation to visit next: open errors before deferred work, each
// connected, in the current neuron, in rooted, then in unrooted structures.
node_id find_next_error(const edge_model::view& model, node_id cur, const node_attr& cur_point);

// The proofreading report: unexamined nodes, open ends, isolated vertices,
// misplaced end states, roots and logs, lines ended by "\n".
std::string get_graph_details(const edge_model::view& model);

}  // namespace tulk
