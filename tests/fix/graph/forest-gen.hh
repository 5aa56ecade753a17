// Snapshots of random forests cut into chains the way the server sends
// them (one edge per chain between nodes that do not have two links), for
// tests and benchmarks of the graph model. No gtest; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "corelib/model.hh"

namespace graph_testing {

struct forest_shape {
  std::uint32_t nodes = 1000;
  std::uint64_t seed = 1;
  unsigned tree_per_mille = 2;  // a node starts a new tree
  unsigned branch_percent = 10;  // a node hangs off an earlier node than the last
};

inline tulk::model_state forest(const forest_shape& s) {
  std::uint64_t state = s.seed;
  auto rnd = [&state](std::uint32_t n) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) % n);
  };
  const std::uint32_t n = s.nodes;
  std::vector<std::uint32_t> parent(n + 1, 0);
  std::vector<std::vector<std::uint32_t>> links(n + 1);
  std::vector<std::uint32_t> tree(n + 1, 0);
  std::uint32_t trees = 0;
  for (std::uint32_t i = 1; i <= n; ++i) {
    if (i == 1 || rnd(1000) < s.tree_per_mille) {
      tree[i] = ++trees;
      continue;
    }
    const std::uint32_t back = rnd(100) < s.branch_percent ? 1 + rnd(std::min<std::uint32_t>(i - 1, 50)) : 1;
    parent[i] = i - back;
    tree[i] = tree[parent[i]];
    links[i].push_back(parent[i]);
    links[parent[i]].push_back(i);
  }
  tulk::model_state st;
  st.commit_num = 1;
  auto point = [&](std::uint32_t i) {
    return tulk::node_attr({static_cast<std::int32_t>(i * 64), static_cast<std::int32_t>(tree[i] * 1024),
                            static_cast<std::int32_t>(rnd(4096))},
                           3 | (rnd(8) << 5));
  };
  for (std::uint32_t v = 1; v <= n; ++v) {
    if (links[v].size() == 2) continue;
    if (links[v].empty()) {
      st.edges.push_back({{v}, {point(v)}});
      continue;
    }
    for (std::uint32_t next : links[v]) {
      // Each chain is written once, from its end with the smaller id.
      tulk::model_state::edge e{{v}, {point(v)}};
      std::uint32_t prev = v, cur = next;
      while (links[cur].size() == 2) {
        e.nodes.push_back(cur);
        e.points.push_back(point(cur));
        const std::uint32_t after = links[cur][0] == prev ? links[cur][1] : links[cur][0];
        prev = cur;
        cur = after;
      }
      if (cur < v) continue;  // a forest has no cycles: cur != v
      e.nodes.push_back(cur);
      e.points.push_back(point(cur));
      st.edges.push_back(std::move(e));
    }
  }
  for (std::uint32_t i = 1; i <= n; ++i) {
    if (parent[i] == 0) st.props.emplace_back(i, "root=tree " + std::to_string(tree[i]));
    if (links[i].size() == 1 && parent[i] != 0 && rnd(2)) st.props.emplace_back(i, "state=end");
  }
  st.logs = {"generated"};
  return st;
}

}  // namespace graph_testing
