// Repository playback beside the repository model's own replay, measured
// in the same run on the same generated archive: opening it (the commit
// list; goal within 1.5x the replay), seeking to the last frame (a
// rebuild of the table and the marks; goal within 3x), and frame-by-frame
// stepping (steps/s beside commits/s of the replay; the ratio printed).
//
//   bench_show_playback_bench [commits for open and seek] [commits for stepping]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "show/playback-helper.hh"
#include "testutil/bench-timing.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using clock_type = tulk_test::bench_clock;
using tulk_test::seconds_since;
using tulk_test::best_of;
using tulk_test::print_load_average;

// The floor: the model's playback replay of the archive, nothing else.
double model_replay(const std::string& path) {
  const auto t0 = clock_type::now();
  tulk::archive a(path.c_str(), true);
  vovoro_model m;
  std::array<char, 32> name;
  for (std::uint64_t id = 0;; ++id) {
    auto sb = a.reader_streambuf(tulk::to_string_lex(name, id));
    if (!sb) break;
    tulk::commit_info info;
    if (!info.load(*sb)) std::abort();
    m.xxx_prepare(info, *sb);
    m.xxx_apply();
  }
  return seconds_since(t0);
}

void report(const char* what, double got, double floor, double goal) {
  const double ratio = got / floor;
  std::printf("%-28s %9.4f s  floor %9.4f s  ratio %5.2f  goal %.1f  %s\n", what, got, floor, ratio, goal,
              ratio <= goal ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t big = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t small = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  const int rounds = 3;
  tulk_test::TempDir tmp("tulk-bench");
  const std::string big_path = (tmp / "big.repo").string(), small_path = (tmp / "small.repo").string();
  tulk_test::write_generated_repo(big_path, 20261227, big);
  tulk_test::write_generated_repo(small_path, 20261228, small);
  print_load_average();

  const double replay = best_of(rounds, [&] { return model_replay(big_path); });
  const double open = best_of(rounds, [&] {
    const auto t0 = clock_type::now();
    tulk::show::playback_helper p;
    p.load_repo(big_path);
    return seconds_since(t0);
  });
  std::printf("%zu commits\n", big);
  report("open (-p)", open, replay, 1.5);
  const double seek = best_of(rounds, [&] {
    tulk::show::playback_helper p;
    p.load_repo(big_path);
    tulk::show::NodeTable nodes;
    const auto t0 = clock_type::now();
    p.jump_to(p.size(), nodes);
    return seconds_since(t0);
  });
  report("seek to the last frame", seek, replay, 3.0);

  const double replay_small = best_of(rounds, [&] { return model_replay(small_path); });
  const double steps = best_of(rounds, [&] {
    tulk::show::playback_helper p;
    p.load_repo(small_path);
    tulk::show::NodeTable nodes;
    const auto t0 = clock_type::now();
    for (std::uint64_t f = 1; f <= p.size(); ++f) p.jump_to(f, nodes);
    return seconds_since(t0);
  });
  std::printf("%zu commits: stepping %.0f steps/s, model replay %.0f commits/s, ratio %.2f\n", small,
              static_cast<double>(small) / steps, static_cast<double>(small) / replay_small, steps / replay_small);
  print_load_average();
  return 0;
}
