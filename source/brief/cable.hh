// Cable length: the summed lengths of the edges of a node list.
#pragma once

#include <vector>

#include "corelib/swc.hh"

namespace tulk::brief {

// nodes as read (par_id the parent's position); roots add nothing.
double cable_length(const std::vector<swc_node>& nodes);

}  // namespace tulk::brief
