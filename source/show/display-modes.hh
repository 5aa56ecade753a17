// The display modes' rules, and the preparation that turns the node table
// into draw buffers by them.
//
//   "difference"      shown against reference files: Del red, Add green,
//                     Eq grey (thin links; a marker only on a lone node),
//                     Chg yellow
//   "reconstruction"  what is shown: open (red) and resolved (dark red)
//                     errors, nodes not yet examined (yellow), links on
//                     loops (orange)
//   "result"          links coloured by the child node's type, a marker
//                     on each root
//   "script"          by a mode script's functions (mode-script.hh)
// Any other id gives empty
// buffers and an empty colour table, with the debug line
// "unknown mode: <id>".
//
// prepare_draw_buffers runs on a worker thread; it reads the table (which
// nothing may change meanwhile) and fills `out`, which must be empty
// (DrawBuffers::empty). The process-wide path extractor is held for the
// whole of it. A link recorded on one end only stops the program.
#pragma once

#include <cstdint>
#include <string_view>

#include "show/draw-buffers.hh"
#include "show/mode-script.hh"
#include "show/node-data.hh"

namespace tulk::show {

// Red, green and blue of a state, size class 0.
std::uint64_t get_diff_color(DiffState s);

struct mode_helper_diff {
  static bool take_node(const NodeData&) { return true; }
  static bool take_link(const LinkData&) { return true; }
  static std::uint64_t node_word(const NodeData& n);
  static std::uint64_t link_word(const LinkData& l, const NodeData& child);
};

struct mode_helper_recon {
  static bool take_node(const NodeData& n) { return n.state != DiffState::Del; }
  static bool take_link(const LinkData& l) { return l.state != DiffState::Del; }
  static std::uint64_t handle_node(const NodeData& n);
  static std::uint64_t node_word(const NodeData& n) { return handle_node(n); }
  static std::uint64_t link_word(const LinkData& l, const NodeData& child);
};

struct mode_helper_result {
  // By node type 0 to 4; any other type takes the last entry.
  static constexpr std::uint64_t colors[6] = {
      color_word(128, 128, 128, 0), color_word(255, 0, 0, 0),   color_word(0, 255, 0, 0),
      color_word(255, 128, 0, 0),   color_word(128, 128, 0, 0), color_word(0, 0, 255, 0),
  };
  static std::uint64_t type_color(std::int32_t type) { return colors[type >= 0 && type <= 4 ? type : 5]; }
  static bool take_node(const NodeData& n) { return n.state != DiffState::Del; }
  static bool take_link(const LinkData& l) { return l.state != DiffState::Del; }
  static std::uint64_t node_word(const NodeData& n);
  static std::uint64_t link_word(const LinkData& l, const NodeData& child);
};

// "script" takes its rules from `script` (none: nothing is drawn).
void prepare_draw_buffers(std::string_view mode, const NodeTable& nodes, DrawBuffers& out,
                          mode_helper_script* script = nullptr);

}  // namespace tulk::show
