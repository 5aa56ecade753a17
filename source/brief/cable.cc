#include "brief/cable.hh"

#include "corelib/swc-data.hh"
#include "corelib/vec3-math.hh"

namespace tulk::brief {

double cable_length(const std::vector<swc_node>& nodes) {
  double sum = 0;
  for (const swc_node& n : nodes)
    if (n.par_id != par_idx_null) sum += distance(position(n), position(nodes[static_cast<std::size_t>(n.par_id)]));
  return sum;
}

}  // namespace tulk::brief
