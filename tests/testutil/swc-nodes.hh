// Node lists as the SWC tools hold them in memory, written as tables in
// tests: position, parent position (-1 for a root); node k gets the id
// k + 1, type 0 and radius 1.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "corelib/swc.hh"

namespace tulk_test {

struct tree_node {
  double x, y, z;
  std::int64_t parent;
};

inline std::vector<tulk::swc_node> make_nodes(std::initializer_list<tree_node> list) {
  std::vector<tulk::swc_node> nodes;
  for (const tree_node& t : list) {
    tulk::swc_node n;
    n.id = static_cast<std::int64_t>(nodes.size()) + 1;
    n.x = t.x;
    n.y = t.y;
    n.z = t.z;
    n.radius = 1;
    n.par_id = t.parent;
    nodes.push_back(n);
  }
  return nodes;
}

}  // namespace tulk_test
