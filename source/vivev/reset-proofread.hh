// compute_reset_proofread: which proofreading marks tulk-vivev --reset
// takes away, as one reset_proofread_ delta.
//
//   diffs given:       the nodes the diff files name, every end mark
//                      ("state" = "end" on a vertex with at most one edge),
//                      misplaced "state" props; with all, every node too
//   all, no diffs:     every node
//   neither (default): raised parts, roots, "error" nodes, branch points,
//                      close approaches of two edges (< 3 units), end
//                      marks except those of short stubs, misplaced
//                      "state" props
// Props whose key starts with "." go in every way. Only nodes whose
// proofread flag is set are named, each once, packed ascending.
//
// Takes the model's read lock for the whole call (diff files included).
// Errors: the diff-file texts of diff-file.hh as std::runtime_error; a
// "state" prop or an edge end missing from the model's tables throws
// tulk::reported_error "model inconsistent: <id>". Any thread.
#pragma once

#include <string>
#include <vector>

#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"

namespace tulk::vivev {

delta<reset_proofread_> compute_reset_proofread(edge_model& model, const std::vector<std::string>& diffs,
                                                bool all);

// The close-approach pass alone, on a reader's tables: the nodes within 3
// units of another edge's segment, in the order they are found. The grid
// form and the plain scan give the same nodes (the scan is kept for tests
// and benchmarks).
enum class approach_search { grid, full_scan };
std::vector<node_id> close_approaches(const edge_model::view& v, approach_search how = approach_search::grid);

}  // namespace tulk::vivev
