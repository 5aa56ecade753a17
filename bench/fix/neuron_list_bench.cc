// The neuron list's update beside the graph model's apply of the same
// change (the floor, measured in the same run):
//   1. the first load of 10^5 neurons (a snapshot of two-node edges, each
//      rooted and named): NeuronList::update after updater::apply;
//   2. one rename among them (a "root" value changed): the same pair.
// Ratios update / apply are printed; aims <= 0.1 and <= 0.02.
// Beside the rename, what any announcement of one changed row costs: a
// bare dataChanged signal of the list (no view attached, as here),
// the clock's own cost inside every timed interval, and one read at a
// random place of a table the size of the list's rows, waiting for the
// one before (the update makes at least two such: its index slot and its
// row).
//
//   bench_graph_neuron_list_bench [neurons]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fix/graph/edge-model.hh"
#include "fix/neuron-list.hh"

namespace {

using clock_type = std::chrono::steady_clock;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string snapshot(std::uint32_t neurons) {
  tulk::model_state st;
  st.commit_num = 1;
  for (std::uint32_t k = 0; k < neurons; ++k) {
    const std::uint32_t a = 2 * k + 1, b = a + 1;
    tulk::model_state::edge e;
    e.nodes = {a, b};
    e.points = {tulk::node_attr(k, 0, 0), tulk::node_attr(k, 1, 0)};
    st.edges.push_back(std::move(e));
    st.props.emplace_back(a, "root=neuron " + std::to_string(k));
  }
  std::stringbuf sb;
  if (!st.save(sb)) std::abort();
  return std::move(sb).str();
}

struct timing {
  double apply_ms = 0, update_ms = 0;
};

template <class Stage>
timing measure(tulk::edge_model& m, tulk::fix::NeuronList& list, Stage&& stage) {
  stage();
  timing t;
  tulk::edge_model::updater up(m);
  const auto t0 = clock_type::now();
  if (!up.apply()) std::abort();
  const auto t1 = clock_type::now();
  list.update(up);
  const auto t2 = clock_type::now();
  t.apply_ms = ms(t1 - t0);
  t.update_ms = ms(t2 - t1);
  return t;
}

// The best of a few runs: the floor and the update each at their fastest.
void report(const char* what, const std::vector<timing>& runs, double aim) {
  double apply = 1e300, update = 1e300;
  for (const auto& r : runs) {
    apply = std::min(apply, r.apply_ms);
    update = std::min(update, r.update_ms);
  }
  std::printf("%-22s apply %10.4f ms  update %10.4f ms  ratio %.4f  (aim <= %.2f)\n", what, apply, update,
              update / apply, aim);
}

double fastest_update_us(const std::vector<timing>& runs) {
  double best = 1e300;
  for (const auto& r : runs) best = std::min(best, r.update_ms * 1000);
  return best;
}

// The fastest of many timed intervals around f.
template <class F>
double fastest_us(F&& f) {
  double best = 1e300;
  for (int k = 0; k < 20000; ++k) {
    const auto t0 = clock_type::now();
    f();
    const auto t1 = clock_type::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return best;
}

// Nanoseconds of one read at a random place of `bytes`: a chase through
// a random cycle of cache lines, each read waiting for the one before.
double random_read_ns(std::size_t bytes) {
  constexpr std::size_t LINE = 64 / sizeof(std::size_t);
  const std::size_t lines = std::max<std::size_t>(bytes / 64, 2);
  std::vector<std::size_t> order(lines);
  for (std::size_t i = 0; i < lines; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
  std::vector<std::size_t> next(lines * LINE);
  for (std::size_t i = 0; i < lines; ++i) next[order[i] * LINE] = order[(i + 1) % lines] * LINE;
  const std::size_t steps = 4 * lines;
  std::size_t at = 0;
  const auto t0 = clock_type::now();
  for (std::size_t i = 0; i < steps; ++i) at = next[at];
  const auto t1 = clock_type::now();
  if (at == static_cast<std::size_t>(-1)) std::abort();  // keeps the chase
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(steps);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t neurons = argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const std::string bytes = snapshot(neurons);
  std::vector<timing> first, rename;
  double signal_us = 0;
  for (int run = 0; run < 3; ++run) {
    tulk::edge_model m;
    tulk::fix::NeuronList list;
    first.push_back(measure(m, list, [&] {
      tulk::edge_model::loader ld(m);
      std::stringbuf sb(bytes);
      if (!ld.init(sb)) std::abort();
    }));
    if (list.rowCount() != static_cast<int>(neurons)) std::abort();
    if (run == 0) {
      const QModelIndex row = list.index(static_cast<int>(neurons / 2), 0);
      const QVector<int> roles{Qt::DisplayRole, Qt::DecorationRole, Qt::EditRole, Qt::FontRole};
      signal_us = fastest_us([&] { emit list.dataChanged(row, row, roles); });
    }
    for (int k = 0; k < 5; ++k) {
      const std::uint32_t node = 2 * ((neurons / 2 + 7919 * k) % neurons) + 1;
      rename.push_back(measure(m, list, [&] {
        tulk::edge_model::loader ld(m);
        if (!m.load<tulk::chg_prop_>(0, tulk::delta<tulk::chg_prop_>{node, "root=renamed " + std::to_string(k)}))
          std::abort();
      }));
    }
  }
  std::printf("neuron list, %u neurons\n", neurons);
  report("first load", first, 0.1);
  report("one rename", rename, 0.02);
  std::printf("beside it: one dataChanged signal %.3f us, the clock's own cost %.3f us; the rename's update %.3f us\n",
              signal_us, fastest_us([] {}), fastest_update_us(rename));
  std::printf("one random read in a table the size of the rows: %.3f us\n",
              random_read_ns(neurons * sizeof(tulk::fix::NeuronList::NeuronInfo)) / 1000);
  return 0;
}
