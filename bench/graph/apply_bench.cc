// The graph model's apply of one small edit on forests of 10^5 and 10^6
// nodes (neurons of about 500 nodes), beside floors measured in the same
// run:
//   - one "state" prop toggled on a neuron's leaf: the updater's apply and
//     end, against the staging of the same change alone;
//   - a 10-node edge grown from a neuron's leaf (new vertex and edge):
//     likewise.
// Medians of K runs, on a different neuron each time (their size is
// printed: the bookkeeping redoes the edited neuron). The whole-model
// bookkeeping pass is printed beside them: an apply that scales with the
// model costs at least that much.
//
//   bench_graph_apply_bench [K]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "fix/graph/aux-region.hh"
#include "fix/graph/edge-model-priv.hh"
#include "forest-gen.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using tulk::edge_model;
using tulk::node_attr;
using tulk::node_id;
using PRIV = edge_model::PRIV;

double us_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void load_forest(edge_model& m, std::uint32_t nodes) {
  std::stringbuf sb;
  if (!graph_testing::forest({.nodes = nodes}).save(sb)) std::abort();
  {
    edge_model::loader ld(m);
    if (ld.init(sb) == 0) std::abort();
  }
  edge_model::updater up(m);
  if (!up.apply()) std::abort();
}

// Rooted leaves, one per neuron, so that each run edits another neuron
// (the same ones again when k exceeds the neurons).
std::vector<node_id> leaves_of(const PRIV& p, std::size_t k) {
  std::vector<node_id> out;
  std::vector<node_id> roots_seen;
  for (const auto& [id, v] : p._vertices) {
    if (v.edges.size() != 1 || v.root == 0 || v.root == id) continue;
    if (std::find(roots_seen.begin(), roots_seen.end(), v.root) != roots_seen.end()) continue;
    roots_seen.push_back(v.root);
    out.push_back(id);
    if (out.size() == k) break;
  }
  if (out.empty()) std::abort();
  for (std::size_t i = 0; out.size() < k; ++i) out.push_back(out[i]);
  return out;
}

struct timing {
  double stage_us = 0;
  double apply_us = 0;       // apply and the updater's end
  double apply_only_us = 0;  // apply alone
};

// One updater: staging, then apply and the updater's end.
template <class Stage>
timing timed_edit(edge_model& m, Stage&& stage) {
  timing t;
  clock_type::time_point t1;
  {
    edge_model::updater up(m);
    const auto t0 = clock_type::now();
    stage(PRIV::of(m));
    t.stage_us = us_since(t0);
    t1 = clock_type::now();
    if (!up.apply()) std::abort();
    t.apply_only_us = us_since(t1);
  }
  t.apply_us = us_since(t1);
  return t;
}

void print_row(const char* what, const std::vector<timing>& runs) {
  std::vector<double> stage, apply, only;
  for (const timing& t : runs)
    stage.push_back(t.stage_us), apply.push_back(t.apply_us), only.push_back(t.apply_only_us);
  const double s = median(stage), a = median(apply);
  std::printf("   %-22s apply+end %8.1f us (apply %8.1f)   floor (staging alone) %7.2f us   ratio %7.1f\n", what,
              a, median(only), s, a / s);
}

void bench(std::uint32_t nodes, int k) {
  edge_model m;
  load_forest(m, nodes);
  PRIV& p = PRIV::of(m);
  const std::vector<node_id> leaves = leaves_of(p, static_cast<std::size_t>(k));
  std::vector<double> sizes;
  for (const node_id leaf : leaves) {
    const auto region = tulk::find_aux_region(p, {leaf});
    sizes.push_back(region ? static_cast<double>(region->vertices.size() + region->edges.size()) : -1.0);
  }
  std::printf("%u nodes: %zu vertices, %zu edges, %zu props; edited neurons: median %.0f vertices and edges\n",
              nodes, p._vertices.size(), p._edges.size(), p._props.size(), median(sizes));

  std::vector<timing> prop_runs;
  for (const node_id leaf : leaves)
    prop_runs.push_back(timed_edit(m, [leaf](PRIV& q) {
      const tulk::prop_id id{leaf, "state"};
      const bool ok = q._props.contains(id) ? q.del_prop(tulk::prop_id(id)) : q.stage_prop_add(tulk::prop_id(id), "end");
      if (!ok) std::abort();
    }));
  print_row("one-prop", prop_runs);

  node_id next = 0;
  for (const auto& [id, pos] : p._nodes) next = std::max(next, id);
  std::vector<timing> edge_runs;
  // A neuron met again grows on from its last tip.
  std::unordered_map<node_id, node_id> tips;
  for (const node_id first : leaves) {
    const node_id leaf = tips.try_emplace(first, first).first->second;
    const node_id tip = next + 10;
    tips[first] = tip;
    edge_runs.push_back(timed_edit(m, [&](PRIV& q) {
      const node_attr from = q._vertices.at(leaf).attr;
      std::vector<node_attr> path;
      for (int i = 0; i < 10; ++i) path.push_back(node_attr({from.ipos[0] + 64 * i, from.ipos[1], from.ipos[2] + 7 * i}, 3));
      if (!q.gen_vert({0, 0}, tip, path.back())) std::abort();
      // Nodes next + 1 ... next + 8 inside, the tip at the end.
      if (!q.gen_edge(leaf, tip, std::move(path), next)) std::abort();
    }));
    next = tip;
  }
  print_row("10-node add_edge_", edge_runs);

  std::vector<double> whole;
  for (int i = 0; i < 5; ++i) {
    edge_model::updater up(m);
    const auto t0 = clock_type::now();
    p.update_aux();
    whole.push_back(us_since(t0));
  }
  std::printf("   %-22s       %9.1f us\n", "whole-model bookkeeping", median(whole));
}

}  // namespace

int main(int argc, char** argv) {
  const int k = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  std::printf("apply of one small edit, median of %d runs\n", k);
  for (const std::uint32_t nodes : {100000u, 1000000u}) bench(nodes, k);
  return 0;
}
