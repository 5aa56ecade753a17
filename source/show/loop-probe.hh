// Loop probing: a breadth-first walk of the node table from its root
// nodes that finds every link closing a cycle or joining the trees of two
// roots, marks the links of each such loop (LinkData::in_loop) and counts
// the loops. Links in state Del are not walked; nodes no root reaches are
// left alone.
//
// Works on the caller's table on the caller's thread, without locks. Every
// root_id must be -1 before (fresh nodes are so); marks are only added.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "show/node-data.hh"

namespace tulk::show {

class LoopProbe {
 public:
  explicit LoopProbe(NodeTable& nodes) : _nodes(nodes) {}

  // The number of loops.
  int run();

 private:
  void seed_roots();
  void walk();
  // d, being walked, links to g, which was reached already.
  void report(std::int64_t d, std::int64_t g);
  void mark();

  NodeTable& _nodes;
  std::deque<std::int64_t> _queue;
  std::vector<std::pair<std::int64_t, std::int64_t>> _loop_links;
  std::uint32_t _loop_cnt = 0;
};

inline int probe_loops(NodeTable& nodes) { return LoopProbe(nodes).run(); }

}  // namespace tulk::show
