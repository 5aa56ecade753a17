// Loading a 10^6-node SWC file into the viewer's node table (read, table,
// comparison, loop probe), beside the core SWC reader alone on the same
// file in the same run; once alone, once with the same file as reference.
// Goals: within 3x of the reader alone, and within 6x with the reference.
// Beside them, without a goal: the same tree with one loop line, which the
// loop walk has to go through, and the first round alone, whose table
// memory is fresh from the kernel as in a program that loads once.
// Then a star, one root with [star] children (a soma's thousands of
// branches, each link found among the root's), beside the reader alone on
// the star file, without a goal of their own (the tree's are the measure):
// alone, with itself as reference, and with the draw buffers that the
// first frame waits for.
//
//   bench_show_load_bench [nodes] [rounds] [star]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "corelib/swc.hh"
#include "show/context.hh"
#include "show/session.hh"
#include "testutil/bench-timing.hh"
#include "testutil/temp-dir.hh"

namespace {

using clock_type = tulk_test::bench_clock;
using tulk_test::best_of;
using tulk_test::print_load_average;

// A branching tree: each node hangs from one of the last few, with a root
// annotation on node 1 so the loop probe reaches all of it; with a loop
// line, one cycle (3-4-5).
void write_tree(const std::string& path, long nodes, bool loop_line) {
  std::ofstream os(path);
  os << "1 1 0 0 0 1 -1\n#Tulk!1@root\n";
  for (long i = 2; i <= nodes; ++i) {
    const long parent = i - 1 - (i % 7 == 0 ? 5 : 0);
    os << i << " 3 " << (i % 1000) * 0.5 << ' ' << (i / 1000) * 0.5 << ' ' << (i % 13) << ".25 1.5 " << parent << '\n';
  }
  if (loop_line) os << "#Tulk!5/3\n";
}

void write_star(const std::string& path, long children) {
  std::ofstream os(path);
  os << "1 1 0 0 0 1 -1\n#Tulk!1@root\n";
  for (long i = 2; i <= children + 1; ++i)
    os << i << " 3 " << (i % 1000) * 0.5 << ' ' << (i / 1000) * 0.5 << " 1 1.5 1\n";
}

double reader_alone(const std::string& path) {
  const auto t0 = clock_type::now();
  std::vector<char> buffer(std::size_t{1} << 18);
  std::ifstream file;
  file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  file.open(path, std::ios::binary);
  tulk::swc_input reader(file);
  long n = 0;
  while (reader.read()) n += reader.kind() == tulk::swc_input::tags::node;
  if (!reader.at_eof() || n == 0) std::abort();
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// With buffers: also the draw buffers of the "result" mode.
double viewer_load(tulk::Context& ctx, const std::string& path, bool reference, long expect, int loops = 0,
                   bool buffers = false) {
  tulk::show::SessionArgs args;
  args.swc_files = {path};
  if (reference) args.diff_files = {path};
  auto s = std::make_shared<tulk::show::Session>(ctx, std::move(args));
  s->_mode = "result";
  const auto t0 = clock_type::now();
  if (buffers)
    s->load_data();
  else
    s->load_data_swc();
  const double t = std::chrono::duration<double>(clock_type::now() - t0).count();
  if (static_cast<long>(s->_data.nodes.size()) != expect || s->_data.nloops != loops) std::abort();
  if (buffers && s->_data.ids.empty()) std::abort();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const long nodes = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const long star = argc > 3 ? std::atol(argv[3]) : 200000;
  tulk_test::TempDir dir("tulk-show-bench");
  const std::string path = (dir / "tree.swc").string();
  const std::string looped = (dir / "looped.swc").string();
  write_tree(path, nodes, false);
  write_tree(looped, nodes, true);
  const std::string star_path = (dir / "star.swc").string();
  write_star(star_path, star);
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  print_load_average();
  std::cout << nodes << " nodes, best of " << rounds << " rounds\n";
  // Interleaved, so a change of the machine's load hits all alike.
  double floor = 1e300, alone = 1e300, diff = 1e300, walked = 1e300;
  double first_floor = 0, first_alone = 0;
  for (int r = 0; r < rounds; ++r) {
    const double f = reader_alone(path);
    const double a = viewer_load(*ctx, path, false, nodes);
    if (r == 0) {
      first_floor = f;
      first_alone = a;
    }
    floor = std::min(floor, f);
    alone = std::min(alone, a);
    diff = std::min(diff, viewer_load(*ctx, path, true, nodes));
    walked = std::min(walked, viewer_load(*ctx, looped, false, nodes, 1));
  }
  std::printf("core reader alone (floor):  %8.3f s\n", floor);
  std::printf("viewer load:                %8.3f s  ratio %5.2f (goal <= 3)\n", alone, alone / floor);
  std::printf("viewer load with -d itself: %8.3f s  ratio %5.2f (goal <= 6)\n", diff, diff / floor);
  std::printf("viewer load, one loop line: %8.3f s  ratio %5.2f (walked)\n", walked, walked / floor);
  std::printf("first round, fresh memory:  %8.3f s  ratio %5.2f (reader %.3f s)\n", first_alone,
              first_alone / first_floor, first_floor);
  double star_floor = 1e300, star_alone = 1e300, star_diff = 1e300, star_drawn = 1e300;
  for (int r = 0; r < rounds; ++r) {
    star_floor = std::min(star_floor, reader_alone(star_path));
    star_alone = std::min(star_alone, viewer_load(*ctx, star_path, false, star + 1));
    star_diff = std::min(star_diff, viewer_load(*ctx, star_path, true, star + 1));
    star_drawn = std::min(star_drawn, viewer_load(*ctx, star_path, false, star + 1, 0, true));
  }
  std::printf("star of %ld, reader alone:  %8.3f s (floor)\n", star, star_floor);
  std::printf("star, viewer load:          %8.3f s  ratio %5.2f\n", star_alone, star_alone / star_floor);
  std::printf("star, with -d itself:       %8.3f s  ratio %5.2f\n", star_diff, star_diff / star_floor);
  std::printf("star, load and draw buffers:%8.3f s  ratio %5.2f\n", star_drawn, star_drawn / star_floor);
  print_load_average();
  ctx->join_pool();
  return 0;
}
