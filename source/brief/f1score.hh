// Agreement of two reconstructions: the cable length of both trees that
// follows the other tree, as a fraction of their total cable length.
//
// Only the tree of each node list's first node takes part. The trees are
// aligned by dynamic programming over pairs of nodes (one of each tree),
// starting at the two first nodes and moving to children only; pairs more
// than 100 apart are not expanded and match nothing. An edge counts as
// matched when its upper end lies closer than 2.01 to the other tree's edge
// of the paired node.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "corelib/swc.hh"

namespace tulk::brief {

// Derived data of one tree (children lists, edge and subtree lengths),
// shared between comparisons; immutable once built.
struct f1_aux;
using f1_aux_handle = std::shared_ptr<const f1_aux>;

// nodes as read (par_id the parent's position). Throws std::runtime_error
// for a tree of more than 2^32 - 1 nodes.
f1_aux_handle gen_aux(const std::vector<swc_node>& nodes);

// The score in [0, 1]; 0 when the total length is 0 or a tree is empty.
// Empty handles are filled by gen_aux; the handles used are returned, so
// that a caller can keep one for the next comparison.
struct f1_result {
  double score;
  f1_aux_handle aux_a, aux_b;
};
f1_result f1_score(const std::vector<swc_node>& nodes_a, f1_aux_handle aux_a, const std::vector<swc_node>& nodes_b,
                   f1_aux_handle aux_b);

// f1_score, printed as "%lf\n" on stdout (the C library's locale).
std::pair<f1_aux_handle, f1_aux_handle> f1score_impl(const std::vector<swc_node>& nodes_a, f1_aux_handle aux_a,
                                                     const std::vector<swc_node>& nodes_b, f1_aux_handle aux_b);

}  // namespace tulk::brief
