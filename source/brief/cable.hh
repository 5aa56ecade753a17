// Cable length: the summed lengths of the edges of a node list.
#pragma once

#include <string>
#include <vector>

#include "corelib/swc.hh"

namespace tulk::brief {

// nodes as read (par_id the parent's position); roots add nothing.
double cable_length(const std::vector<swc_node>& nodes);

// The cable length of one file, summed while it is read (the same sum as
// cable_length of its nodes), keeping only the positions. Throws as
// read_swc does.
double cable_length_of_file(const std::string& path);

}  // namespace tulk::brief
