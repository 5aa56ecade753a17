// One number for everything a committed graph model holds and hands on:
// the snapshot bytes, each edge under its id, each vertex's edge list in
// order, every node's position, the bookkeeping records, and the edge ids
// the next staging will take. Two models with the same digest dump the
// same bytes and number their edges alike; the tests pin digests of
// replays to those of an earlier build.
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fix/graph/edge-model-priv.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/snapshot-pin.hh"

namespace graph_testing {

template <class Table>
std::vector<typename Table::key_type> sorted_keys(const Table& t) {
  std::vector<typename Table::key_type> keys;
  keys.reserve(t.size());
  for (const auto& entry : t) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Call with no lock held.
inline std::uint64_t model_digest(tulk::edge_model& m, std::int64_t commits) {
  auto r = m.lock_read();
  const auto& p = tulk::edge_model::PRIV::of(m);
  std::ostringstream os;
  os << tulk_test::text_of(r.dump_state(commits));
  for (const std::uint32_t id : sorted_keys(r._edges)) {
    const auto& e = r._edges.at(id);
    os << "E" << id << ' ' << e.left << ' ' << e.right << ' ' << e.nodes.size() << ' ' << e.root << ' '
       << e.parent_vert << ' ' << e.in_loop << e.raised << '\n';
  }
  for (const tulk::node_id id : sorted_keys(r._vertices)) {
    const auto& v = r._vertices.at(id);
    os << "V" << id << ' ' << v.root << ' ' << v.parent_vert << ' ' << v.parent_edge << ' ' << v.in_loop
       << v.raised << v.finished;
    for (const auto& [e, right] : v.edges) os << ' ' << e << (right ? 'r' : 'l');
    os << '\n';
  }
  for (const tulk::node_id id : sorted_keys(r._nodes)) {
    const auto pos = r._nodes.at(id);
    os << id << ':' << pos.edge << ',' << pos.vertex << '\n';
  }
  os << "raised " << r._raised << " max " << p._edge_id_max << " free";
  for (const std::uint32_t id : p._free_edge_ids) os << ' ' << id;
  return tulk_test::fnv1a(std::move(os).str());
}

}  // namespace graph_testing
