// The difference file: one line per node and per link whose state is not
// Eq, "-" (Del), "+" (Add) or "!" (Chg) before the node id, or before
// "<smaller id>/<larger id>" of a link; nodes first, in ascending id
// order, then links by their smaller and larger id.
//
// diff_text reads the table on the caller's thread; write_diff_file
// replaces the file by a temporary one renamed over it (a link there is
// replaced, not followed) and throws std::runtime_error on failure.
#pragma once

#include <string>

#include "show/node-data.hh"

namespace tulk::show {

inline constexpr const char* DIFF_FILE = "./tmpdiff.diff";

// Ids 0 have no line: they name no node.
std::string diff_text(const NodeTable& nodes);

void write_diff_file(const std::string& path, const std::string& text);

}  // namespace tulk::show
