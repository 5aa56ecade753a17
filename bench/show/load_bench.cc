// Loading a 10^6-node SWC file into the viewer's node table (read, table,
// comparison, loop probe), beside the core SWC reader alone on the same
// file in the same run; once alone, once with the same file as reference.
// Goals: within 3x of the reader alone, and within 6x with the reference.
//
//   bench_show_load_bench [nodes] [rounds]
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
// annotation on node 1 so the loop probe walks all of it.
void write_tree(const std::string& path, long nodes) {
  std::ofstream os(path);
  os << "1 1 0 0 0 1 -1\n#Tulk!1@root\n";
  for (long i = 2; i <= nodes; ++i) {
    const long parent = i - 1 - (i % 7 == 0 ? 5 : 0);
    os << i << " 3 " << (i % 1000) * 0.5 << ' ' << (i / 1000) * 0.5 << ' ' << (i % 13) << ".25 1.5 " << parent << '\n';
  }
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

double viewer_load(tulk::Context& ctx, const std::string& path, bool reference, long expect) {
  tulk::show::SessionArgs args;
  args.swc_files = {path};
  if (reference) args.diff_files = {path};
  auto s = std::make_shared<tulk::show::Session>(ctx, std::move(args));
  const auto t0 = clock_type::now();
  s->load_data_swc();
  const double t = std::chrono::duration<double>(clock_type::now() - t0).count();
  if (static_cast<long>(s->_data.nodes.size()) != expect || s->_data.nloops != 0) std::abort();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const long nodes = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  tulk_test::TempDir dir("tulk-show-bench");
  const std::string path = (dir / "tree.swc").string();
  write_tree(path, nodes);
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  print_load_average();
  std::cout << nodes << " nodes, best of " << rounds << " rounds\n";
  // Interleaved, so a change of the machine's load hits all three alike.
  double floor = 1e300, alone = 1e300, diff = 1e300;
  for (int r = 0; r < rounds; ++r) {
    floor = std::min(floor, reader_alone(path));
    alone = std::min(alone, viewer_load(*ctx, path, false, nodes));
    diff = std::min(diff, viewer_load(*ctx, path, true, nodes));
  }
  std::printf("core reader alone (floor):  %8.3f s\n", floor);
  std::printf("viewer load:                %8.3f s  ratio %5.2f (goal <= 3)\n", alone, alone / floor);
  std::printf("viewer load with -d itself: %8.3f s  ratio %5.2f (goal <= 6)\n", diff, diff / floor);
  print_load_average();
  ctx->join_pool();
  return 0;
}
