// Fixtures of the search, report and highlight tests: models built from
// snapshots through init, with straight runs of nodes and examined marks.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph-testing.hh"

namespace search_testing {

using namespace graph_testing;

constexpr tulk::misc_attr examined = tulk::misc_examined;

// Nodes evenly from `from` to `to` (world units); node i is examined when
// seen[i] is 'x'.
inline tulk::model_state::edge run(std::vector<std::uint32_t> ids, std::array<double, 3> from,
                                   std::array<double, 3> to, std::string_view seen = "") {
  tulk::model_state::edge e;
  const double last = static_cast<double>(ids.size() - 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const double t = last == 0 ? 0 : static_cast<double>(i) / last;
    const bool x = i < seen.size() && seen[i] == 'x';
    e.nodes.push_back(ids[i]);
    e.points.push_back(pt(from[0] + t * (to[0] - from[0]), from[1] + t * (to[1] - from[1]),
                          from[2] + t * (to[2] - from[2]), 3 | (x ? examined : 0)));
  }
  return e;
}

// first, first + 1, ..., first + n - 1.
inline std::vector<std::uint32_t> ids_from(std::uint32_t first, std::size_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<std::uint32_t>(i);
  return v;
}

// a, then first .. first + inner - 1, then b.
inline std::vector<std::uint32_t> between(std::uint32_t a, std::uint32_t first, std::size_t inner, std::uint32_t b) {
  auto v = ids_from(first, inner);
  v.insert(v.begin(), a);
  v.push_back(b);
  return v;
}

inline std::string all_seen(std::size_t n) { return std::string(n, 'x'); }

struct snapshot {
  std::vector<tulk::model_state::edge> edges;
  std::vector<std::pair<std::uint32_t, std::string>> props;
  std::vector<std::string> logs = {};
};

inline void build(edge_model& m, const snapshot& s) {
  ASSERT_EQ(load(m, {1, s.edges, s.logs, s.props}), 1u);
}

// The point of a committed node.
inline node_attr point_of(const edge_model::view& v, node_id n) {
  const position p = v._nodes.at(n);
  return p.edge ? v._edges.at(p.edge).points.at(p.index()) : v._vertices.at(p.vertex).attr;
}

// What a call wrote to standard error.
template <class F>
std::string stderr_of(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

}  // namespace search_testing
