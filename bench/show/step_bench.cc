// One forward playback step on a table of 10^5 nodes beside its floor, one
// preparation of the draw buffers of that table ("difference"), measured in
// the same run. The step is what a frame job does: jump_to by one commit (a
// settling pass and the marks of one small commit), the loop probe and the
// preparation. Goal: the step within 1.5x the preparation.
//
//   bench_show_step_bench [nodes] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "show/display-modes.hh"
#include "show/draw-buffers.hh"
#include "show/loop-probe.hh"
#include "show/playback-helper.hh"
#include "show/playback-repo.hh"
#include "testutil/bench-timing.hh"
#include "testutil/temp-dir.hh"

namespace {

using clock_type = tulk_test::bench_clock;
using tulk_test::print_load_average;
using tulk_test::seconds_since;
using playback_repo::at;
using playback_repo::commit;

constexpr long kPerChain = 1000;

// Chains of kPerChain nodes side by side, one commit each, then the step's
// commit: a short branch on the first chain.
void write_repo(const std::string& path, long chains) {
  vovoro_model::options opts;
  opts.sync = false;
  vovoro_model m(std::string(path), opts);
  for (long c = 0; c < chains; ++c) {
    tulk::delta<tulk::add_edge_> d;
    for (long k = 0; k < kPerChain; ++k) d.nodes.push_back(at(static_cast<double>(k), 0, static_cast<double>(c * 10)));
    commit(m, d, c % 2 ? "bob" : "ann");
  }
  commit(m, tulk::delta<tulk::add_edge_>{{kPerChain / 2, 0}, {}, {{}, at(500, 5, 0), at(500, 10, 0)}}, "ann");
}

}  // namespace

int main(int argc, char** argv) {
  const long nodes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const long chains = std::max(1L, nodes / kPerChain);
  tulk_test::TempDir tmp("tulk-bench");
  const std::string path = (tmp / "chains.repo").string();
  write_repo(path, chains);
  print_load_average();

  tulk::show::playback_helper p;
  p.load_repo(path);
  const std::uint64_t last = p.size();
  double prep = 1e300, step = 1e300, jump = 1e300, probe = 1e300;
  for (int r = 0; r < rounds; ++r) {
    tulk::show::NodeTable table;
    p.jump_to(last - 1, table);
    tulk::show::DrawBuffers buf;
    auto t0 = clock_type::now();
    tulk::show::prepare_draw_buffers("difference", table, buf);
    prep = std::min(prep, seconds_since(t0));

    t0 = clock_type::now();
    p.jump_to(last, table);
    jump = std::min(jump, seconds_since(t0));
    buf.clear();
    const auto t1 = clock_type::now();
    tulk::show::probe_loops(table);
    probe = std::min(probe, seconds_since(t1));
    tulk::show::prepare_draw_buffers("difference", table, buf);
    step = std::min(step, seconds_since(t0));
  }
  std::printf("%ld nodes: preparation %.4f s; forward step %.4f s, ratio %.2f  goal 1.5  %s; of which jump_to "
              "%.4f s (ratio %.2f), loop probe %.4f s (ratio %.2f)\n",
              chains * kPerChain, prep, step, step / prep, step / prep <= 1.5 ? "ok" : "MISSED", jump, jump / prep, probe,
              probe / prep);
  print_load_average();
  return 0;
}
