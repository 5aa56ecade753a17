// The proofreading searches on a forest of N nodes (default 10^6) with
// 10 % of its nodes unexamined and an open error on every 1000th node:
// find_next_node and find_next_error from a node in the middle, with
// standard error on /dev/null and on a pipe that a thread drains, each
// beside its floor measured in the same run: one pass over every point and
// vertex of the model, plus one write of the search's trace bytes.
//
//   bench_graph_search_bench [--nodes N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fix/graph/edge-model-priv.hh"
#include "fix/graph/graph-search.hh"
#include "forest-gen.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using tulk::edge_model;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

bool load_model(edge_model& m, std::uint32_t nodes) {
  tulk::model_state st = graph_testing::forest({.nodes = nodes, .seed = 5});
  for (auto& e : st.edges)
    for (std::size_t i = 0; i < e.nodes.size(); ++i)
      if (e.nodes[i] % 10 != 3) e.points[i].misc |= tulk::misc_examined;
  for (std::uint32_t n = 1000; n <= nodes; n += 1000) st.props.emplace_back(n, "error=");
  std::stringbuf sb;
  st.save(sb);
  std::uint32_t ok;
  {
    edge_model::loader ld(m);
    ok = ld.init(sb);
  }
  edge_model::updater up(m);
  return ok != 0 && up.apply();
}

// Standard error sent elsewhere for the life of the object.
class stderr_to {
 public:
  explicit stderr_to(int fd) : _saved(::dup(2)) { ::dup2(fd, 2); }
  ~stderr_to() {
    ::dup2(_saved, 2);
    ::close(_saved);
  }

 private:
  int _saved;
};

// The median time of f over runs, with standard error on /dev/null or on a
// drained pipe; the bytes written to it by the last run.
double timed(bool pipe_it, const std::function<void()>& f, std::size_t* bytes = nullptr) {
  std::vector<double> ms;
  for (int run = 0; run < 5; ++run) {
    int fds[2];
    std::size_t got = 0;
    std::thread drain;
    int sink;
    if (pipe_it) {
      if (::pipe(fds) != 0) std::abort();
      drain = std::thread([&] {
        char buf[65536];
        for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(k);
      });
      sink = fds[1];
    } else {
      sink = ::open("/dev/null", O_WRONLY);
    }
    {
      stderr_to redirect(sink);
      ::close(sink);
      const auto t0 = clock_type::now();
      f();
      ms.push_back(ms_since(t0));
    }
    if (pipe_it) {
      drain.join();
      ::close(fds[0]);
      if (bytes) *bytes = got;
    }
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t nodes = 1000000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--nodes") == 0) nodes = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
  edge_model m;
  if (!load_model(m, nodes)) {
    std::fprintf(stderr, "the forest did not load\n");
    return 1;
  }
  auto r = m.lock_read();
  const tulk::node_id cur = nodes / 2;
  const tulk::node_attr here = r._nodes.at(cur).edge ? r._edges.at(r._nodes.at(cur).edge).points.at(r._nodes.at(cur).index())
                                                    : r._vertices.at(cur).attr;
  // The floor: one pass over every point and vertex.
  const double scan = timed(false, [&] {
    std::size_t open = 0;
    for (const auto& [id, e] : r._edges)
      for (const auto& p : e.points) open += !p.examined();
    for (const auto& [id, v] : r._vertices) open += v.edges.size() < 2;
    if (open == 0) std::abort();
  });
  std::printf("model: %u nodes, %zu edges, %zu vertices, %zu props; floor pass %.2f ms\n", nodes, r._edges.size(),
              r._vertices.size(), r._props.size(), scan);
  std::printf("%-30s %-9s %10s %12s %12s %8s\n", "search", "stderr", "ms", "trace bytes", "write floor", "ratio");
  struct search {
    const char* name;
    std::function<void()> f;
  };
  const search searches[] = {
      {"find_next_node (3 args)", [&] { (void)tulk::find_next_node(r, cur, here); }},
      {"find_next_node (6 args)",
       [&] {
         (void)tulk::find_next_node(r, cur, here, true, {}, {-1e9, -1e9, -1e9, 1e9, 1e9, 1e9});
       }},
      {"find_next_node from no node", [&] { (void)tulk::find_next_node(r, 0, here); }},
      {"find_next_error", [&] { (void)tulk::find_next_error(r, cur, here); }},
      {"find_next_error from no node", [&] { (void)tulk::find_next_error(r, 0, here); }},
  };
  for (const search& s : searches) {
    std::size_t bytes = 0;
    const double piped = timed(true, s.f, &bytes);
    const double null = timed(false, s.f);
    const std::string junk(bytes, 'x');
    const double write_floor = timed(true, [&] {
      if (!junk.empty() && ::write(2, junk.data(), junk.size()) < 0) std::abort();
    });
    std::printf("%-30s %-9s %10.2f %12zu %12.2f %8.2f\n", s.name, "/dev/null", null, bytes, scan, null / scan);
    std::printf("%-30s %-9s %10.2f %12zu %12.2f %8.2f\n", s.name, "pipe", piped, bytes, scan + write_floor,
                piped / (scan + write_floor));
  }
}
