// The text shown over the canvas for a picked node: Pango markup with the
// node's id coloured by its state, position, type and radius, annotations,
// links (each id coloured by the link's state) and, for a changed node,
// its reference version. Texts from the files are escaped. Pure function.
#pragma once

#include <string>

#include "show/node-data.hh"

namespace tulk::show {

std::string node_markup(const NodeData& n);

}  // namespace tulk::show
