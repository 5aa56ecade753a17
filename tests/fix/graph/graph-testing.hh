// Helpers of the graph model's tests: points, snapshots as bytes, models
// built through a loader and an updater, and direct staging through the
// model's private part under an updater.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "fix/graph/edge-model-priv.hh"
#include "testutil/mem-file-text.hh"

namespace graph_testing {

using tulk::edge_model;
using tulk::node_attr;
using tulk::node_id;
using tulk::VAL_STATE;
using PRIV = edge_model::PRIV;
using position = edge_model::position;

// A point in world units with an attribute word.
inline node_attr pt(double x, double y = 0, double z = 0, tulk::misc_attr misc = 3) {
  node_attr a(x, y, z);
  a.misc = misc;
  return a;
}

inline std::string bytes_of(const tulk::model_state& st) {
  std::stringbuf sb;
  EXPECT_TRUE(st.save(sb));
  return std::move(sb).str();
}

inline std::string bytes_of(const tulk::mem_file& f) { return tulk_test::text_of(f); }

// A snapshot edge through the given nodes, at x = node id.
inline tulk::model_state::edge chain(std::vector<std::uint32_t> ids) {
  tulk::model_state::edge e;
  for (auto id : ids) {
    e.nodes.push_back(id);
    e.points.push_back(pt(id));
  }
  return e;
}

// init's result for the snapshot bytes, committed when it is not 0; a
// refused snapshot's staging is dropped by the updater's end.
inline std::uint32_t load_bytes(edge_model& m, const std::string& bytes) {
  std::uint32_t n;
  {
    edge_model::loader ld(m);
    std::stringbuf sb(bytes);
    n = ld.init(sb);
  }
  edge_model::updater up(m);
  if (n) {
    EXPECT_TRUE(up.apply());
  }
  return n;
}

inline std::uint32_t load(edge_model& m, const tulk::model_state& st) { return load_bytes(m, bytes_of(st)); }

inline bool empty(const edge_model::view& v) {
  return v._nodes.empty() && v._vertices.empty() && v._edges.empty() && v._props.empty() && v._logs.empty();
}

// The node ids of an edge.
inline std::vector<std::uint32_t> ids(const edge_model::edge& e) {
  return std::vector<std::uint32_t>(e.nodes.begin(), e.nodes.end());
}

// Every invariant of a committed model: positions, edge ends, id lists.
inline void expect_consistent(edge_model& m) {
  auto r = m.lock_read();
  const PRIV& p = PRIV::of(m);
  std::size_t placed = 0;
  for (const auto& [id, v] : r._vertices) {
    ASSERT_EQ(r._nodes.at(id), position::of_vertex(id)) << id;
    ++placed;
    for (const auto& [e, right] : v.edges) {
      const auto& edg = r._edges.at(e);
      EXPECT_EQ(right ? edg.right : edg.left, id) << "edge " << e;
    }
  }
  for (const auto& [id, e] : r._edges) {
    ASSERT_GE(e.nodes.size(), 2u);
    ASSERT_EQ(e.points.size(), e.nodes.size());
    EXPECT_EQ(e.nodes.front(), e.left);
    EXPECT_EQ(e.nodes.back(), e.right);
    EXPECT_LE(id, p._edge_id_max);
    for (std::size_t i = 1; i + 1 < e.nodes.size(); ++i, ++placed)
      EXPECT_EQ(r._nodes.at(e.nodes[i]), position::on_edge(id, static_cast<std::uint32_t>(i))) << e.nodes[i];
    const auto& l = r._vertices.at(e.left).edges;
    const auto& rt = r._vertices.at(e.right).edges;
    EXPECT_EQ(std::count(l.begin(), l.end(), edge_model::edge_end{id, false}), 1);
    EXPECT_EQ(std::count(rt.begin(), rt.end(), edge_model::edge_end{id, true}), 1);
  }
  EXPECT_EQ(placed, r._nodes.size());
  for (auto id : p._free_edge_ids) EXPECT_FALSE(r._edges.contains(id)) << id;
}

}  // namespace graph_testing

namespace graph_testing {

// The edge whose ends are a and b (either way round), or the edge that
// holds node a when b is 0; 0 when there is none.
inline std::uint32_t edge_at(const edge_model::view& v, node_id a, node_id b = 0) {
  if (b == 0) return v._nodes.at(a).edge;
  for (const auto& [id, e] : v._edges)
    if ((e.left == a && e.right == b) || (e.left == b && e.right == a)) return id;
  return 0;
}

// The node ids of an edge, read from its left end or from its right one,
// whichever starts with `from`.
inline std::vector<std::uint32_t> ids_from(const edge_model::edge& e, node_id from) {
  auto v = ids(e);
  if (e.left != from) std::reverse(v.begin(), v.end());
  return v;
}

}  // namespace graph_testing
