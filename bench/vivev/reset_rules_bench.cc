// The reset's default rules on 10^4, 10^5 and 10^6 points, dense (chains
// packed into a small box) and sparse (spread wide): the close-approach
// pass on its grid beside the plain scan over all points per batch, and
// the whole default computation, against one pass over the points.
//
//   bench_vivev_reset_rules_bench [SCAN_LIMIT_SECONDS]
// The plain scan is skipped where its first batches predict more than the
// limit (default 20 s).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fix/graph/edge-model.hh"
#include "vivev/reset-proofread.hh"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Chains of 100 points wandering from random starts in a cube of side box.
void build(tulk::edge_model& m, std::size_t points, double box) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0, box), step(-2, 2);
  tulk::delta<tulk::add_patch_> d;
  while (d.nodes.size() < points) {
    double x = pos(rng), y = pos(rng), z = pos(rng);
    std::uint32_t parent = 0;
    for (int i = 0; i < 100 && d.nodes.size() < points; ++i) {
      tulk::node_attr a(x += step(rng), y += step(rng), z += step(rng));
      a.misc = tulk::misc_examined | 3;
      d.nodes.emplace_back(a, parent);
      parent = static_cast<std::uint32_t>(d.nodes.size());
    }
  }
  {
    tulk::edge_model::loader ld(m);
    if (!m.load<tulk::add_patch_>(1, std::move(d))) std::abort();
  }
  tulk::edge_model::updater up(m);
  if (!up.apply()) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const double scan_limit = argc > 1 ? std::atof(argv[1]) : 20;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("%-8s %-7s %10s %12s %12s %10s %12s\n", "points", "layout", "floor s", "grid s", "scan s",
              "found", "default s");
  for (std::size_t n : {std::size_t{10000}, std::size_t{100000}, std::size_t{1000000}}) {
    for (const bool dense : {true, false}) {
      // Dense: one point per 10^3 unit^3 (about 2000 in a batch's box);
      // sparse: 1000 x fewer.
      const double box = std::cbrt(static_cast<double>(n) * (dense ? 1e3 : 1e6));
      tulk::edge_model m;
      build(m, n, box);
      const auto rd = m.lock_read();
      auto t0 = clock_type::now();
      double sum = 0;
      for (const auto& [id, e] : rd._edges)
        for (const auto& p : e.points) sum += p.x() + p.y() + p.z();
      const double floor_s = seconds_since(t0);
      t0 = clock_type::now();
      const auto grid = tulk::vivev::close_approaches(rd, tulk::vivev::approach_search::grid);
      const double grid_s = seconds_since(t0);
      // Every batch of the scan reads all n points; the grid's batch count
      // is the same, so the scan's cost is about batches x n point tests.
      std::string scan = "skipped";
      const double scan_estimate = grid_s + floor_s * 4 * static_cast<double>(n) / 100.0;
      if (scan_estimate < scan_limit) {
        t0 = clock_type::now();
        const auto full = tulk::vivev::close_approaches(rd, tulk::vivev::approach_search::full_scan);
        scan = std::to_string(seconds_since(t0));
        if (full != grid) scan += " (differs!)";
      }
      t0 = clock_type::now();
      const auto d = tulk::vivev::compute_reset_proofread(m, {}, false);
      const double default_s = seconds_since(t0);
      std::printf("%-8zu %-7s %10.4f %12.4f %12s %10zu %12.4f   (x %.0f floor; checksum %g, %zu words)\n", n,
                  dense ? "dense" : "sparse", floor_s, grid_s, scan.c_str(), grid.size(), default_s,
                  grid_s / floor_s, sum, d.nodes.size());
    }
  }
}
