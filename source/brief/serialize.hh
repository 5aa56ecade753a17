// The flattened, optionally resampled tree that the distance table aligns.
//
// Entry 0 is the root and every parent stands before its children. An
// entry without the branch flag has exactly one child, the next entry. A
// branch entry (leaf or branch point) lists its children, each a zero-length
// copy of it that starts the child's chain. The last entry is a branch entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "corelib/swc.hh"
#include "corelib/vec3.hh"

namespace tulk::brief {

struct SerializedNeuron {
  static constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();

  struct Node {
    vec3<double> pos;
    double seg_len = 0;  // from the parent entry; 0 for the root
    double sub_len = 0;  // of everything below, the own segment not counted
    std::size_t parent = kNoParent;
    std::vector<std::size_t> children;  // branch entries only
    bool branch = false;
  };
  std::vector<Node> nodes;
};

// The number of entries serialize makes (saturated at UINT64_MAX), to check
// the memory of a comparison before building anything. Throws
// std::runtime_error "need one neuron per SWC file" unless the nodes form
// exactly one tree rooted at the first node.
std::uint64_t count_entries(const std::vector<swc_node>& nodes, double step);

// nodes as read (par_id the parent's position). Edges longer than step get
// evenly spaced entries inserted (+infinity: none). The nodes are visited
// depth first, children in file order, so the entries follow the tree
// whatever the order of the file. Throws as count_entries.
SerializedNeuron serialize(const std::vector<swc_node>& nodes, double step);

}  // namespace tulk::brief
