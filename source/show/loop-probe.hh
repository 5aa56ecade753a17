// Loop probing: a breadth-first walk of the node table from its root
// nodes that finds every link closing a cycle or joining the trees of two
// roots, marks the links of each such loop (LinkData::in_loop) and counts
// the loops. Links in state Del are not walked; nodes no root reaches are
// left alone.
//
// Works on the caller's table on the caller's thread, without locks. Every
// root_id must be -1 before (fresh nodes are so), or noted by reading
// (NodeData::from_reading); marks are only added.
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

  // The number of loops; seeds with the table's root nodes in table order.
  int run();
  // The same, seeding with these root nodes in this order (a loader that
  // noted them while reading spares the scan).
  int run(const std::vector<std::int64_t>& roots);

 private:
  void seed_roots();
  void seed(std::int64_t id, NodeData& n);
  int finish();
  void walk();
  void prefetch_ahead() const;
  // d, being walked, links to g, which was reached already.
  void report(std::int64_t d, std::int64_t g);
  void mark();

  NodeTable& _nodes;
  std::deque<NodeData*> _queue;  // entries stay put in the table
  std::vector<std::pair<std::int64_t, std::int64_t>> _loop_links;
  std::uint32_t _loop_cnt = 0;
};

inline int probe_loops(NodeTable& nodes) { return LoopProbe(nodes).run(); }
inline int probe_loops(NodeTable& nodes, const std::vector<std::int64_t>& roots) { return LoopProbe(nodes).run(roots); }

}  // namespace tulk::show
