// The editor's tracing and deleting costs, each beside its floor measured
// in the same run:
//   1. Connect on a 256^3 u16 cube downloaded by the session (an NRRD
//      global channel served over loopback HTTPS, the protocol by the
//      scripted peer): from the command to the path stored, against
//      ConnectAlg::compute alone on the same volume and positions, in
//      ten pairs (aim: ratio <= 1.1); best of each and median of pairs;
//   2. the start step of Delete (node list and properties under the read
//      lock) for a selection of 10^4 nodes on a 10^6-node model, against
//      one lookup of every selected node's place (aim: under 16 ms).
//
//   bench_graph_tracing_bench [NODES]
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "corelib/cube.hh"
#include "corelib/streambuf.hh"
#include "fix/delete-list.hh"
#include "fix/graph/connect-alg.hh"
#include "fix/session-impl.hh"
#include "forest-gen.hh"
#include "recording-adapter.hh"
#include "testutil/peer-thread.hh"
#include "testutil/https-peer.hh"
#include "testutil/scripted-peer.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"

namespace {

using clock_type = std::chrono::steady_clock;
using fix_testing::null_gl;
using fix_testing::recording_adapter;
using fix_testing::recording_window;
using fix_testing::session_loops;
using session_type = tulk::fix::SessionImpl<recording_adapter, null_gl>;
using tulk::fix::Position;
using tulk_test::scripted_reply;

constexpr std::uint32_t kSide = 256;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// A bright diagonal tube (|x - y| <= 1) in a dim volume.
tulk::cube tube_volume() {
  tulk::cube c(tulk::cube_type::u16, {kSide, kSide, kSide});
  for (std::uint32_t z = 0; z < kSide; ++z)
    for (std::uint32_t y = 0; y < kSide; ++y) {
      char* row = c.data() + z * c.zstride() + y * c.ystride();
      std::memset(row, 0, c.ystride());
      for (std::uint32_t x = 0; x < kSide; ++x) {
        const std::uint16_t v = std::abs(int(x) - int(y)) <= 1 ? 65000 : 3000;
        std::memcpy(row + 2 * x, &v, 2);
      }
    }
  return c;
}

Position free_at(double x, double y, double z) {
  const tulk::node_attr a(x, y, z);
  return Position{0, a.ipos[0], a.ipos[1], a.ipos[2], 1};
}

const Position kFrom = free_at(32.5, 32.5, 128.5);
const Position kTo[2] = {free_at(224.5, 224.5, 128.5), free_at(220.5, 220.5, 128.5)};

// One search alone on a worker thread, as the session runs it; its ms.
double floor_connect(const tulk::cube& c, const Position& to) {
  tulk::edge_model m;
  const tulk::affine_xform xf;
  const std::atomic<std::uint8_t> cancel{0};
  const auto t0 = clock_type::now();
  tulk::delta<tulk::add_edge_> path;
  std::thread([&] {
    tulk::fix::ConnectAlg alg{m, kFrom, to, 0, cancel, c, xf, {0, 0, 0}, {0.0, 1.0}};
    path = alg.compute();
  }).join();
  const double ms = ms_since(t0);
  if (path.nodes.size() < 2) throw std::runtime_error("the floor search found no path");
  return ms;
}

struct connect_figures {
  double floor = 1e300, session = 1e300;
  std::vector<double> ratios;  // session / floor of each pair
};

class protocol_peer : public tulk_test::peer_thread {
 public:
  protocol_peer(const tulk_test::cert_files& cert, const std::string& catalog) : peer_thread(cert) {
    add_first_load("OK 2:1:0::bench", scripted_reply::header("NO Not found."), "OK 2:Bench", catalog);
  }
};

// Pairs of a floor search and a session Connect in turn, so that both meet
// the same machine load.
connect_figures session_connect(const tulk_test::TestCA& ca, const tulk::cube& c) {
  std::string nrrd;
  {
    std::ostringstream os;
    tulk::nrrd_output out(os, false);
    out.finish(c);
    nrrd = os.str();
  }
  tulk_test::https_peer files(ca.server(), [&](const tulk_test::http_seen& r) {
    return r.target == "/g.nrrd" ? tulk_test::http_answer::ok(nrrd) : tulk_test::http_answer::status_only(404);
  });
  protocol_peer peer(ca.server(), "[G]\nlocation=" + files.url("/g.nrrd") + "\nsize=256 256 256\n");

  session_loops loops;
  auto s = std::make_shared<session_type>(loops);
  s->_args = tulk::fix::Session::Args{"bench", "pw", "127.0.0.1", peer.port(), "bench", {}};
  recording_window w;
  auto on_gui = [&](const std::function<void()>& fn) {
    bool done = false;
    boost::asio::post(loops.gui, [&] {
      fn();
      done = true;
    });
    loops.run_until([&] { return done; });
  };
  on_gui([&] {
    s->constructed(&w);
    s->login();
  });
  if (!loops.run_until([&] { return s->stage() == tulk::fix::SessionStage::Ready && s->prelock_model() == 0; }))
    throw std::runtime_error("the session did not load");
  on_gui([&] { s->goto_position("(32.5,32.5,128.5)"); });
  if (!loops.run_until([&] { return s->cube_loaded(tulk::fix::ViewMode::global); }, std::chrono::seconds(120)))
    throw std::runtime_error("the cube did not load");

  connect_figures f;
  for (int i = 0; i < 10; ++i) {
    const double floor = floor_connect(c, kTo[i % 2]);
    // Another target each time: every search is attempt 0.
    on_gui([&] { s->set_target(kTo[i % 2]); });
    const auto t0 = clock_type::now();
    on_gui([&] { s->tracing_connect(); });
    if (!loops.run_until([&] { return s->prelock_model() == 0; }, std::chrono::seconds(120)))
      throw std::runtime_error("the search did not end");
    const double ms = ms_since(t0);
    if (s->path().nodes.size() < 2 || s->connect_job()->attempt != 0) throw std::runtime_error("no path stored");
    f.floor = std::min(f.floor, floor);
    f.session = std::min(f.session, ms);
    f.ratios.push_back(ms / floor);
  }
  std::weak_ptr<session_type> weak = s;
  s.reset();
  loops.run_until([&] { return weak.expired(); }, std::chrono::seconds(30));
  return f;
}

void bench_delete(std::uint32_t nodes) {
  tulk::edge_model m;
  {
    std::stringbuf sb;
    if (!graph_testing::forest({.nodes = nodes, .seed = 3}).save(sb)) throw std::runtime_error("no snapshot");
    {
      tulk::edge_model::loader ld(m);
      if (!ld.init(sb)) throw std::runtime_error("snapshot refused");
    }
    tulk::edge_model::updater up(m);
    if (!up.apply()) throw std::runtime_error("apply failed");
  }
  std::vector<std::pair<tulk::node_id, tulk::node_attr>> sel;
  for (std::uint32_t n = 7; n <= nodes && sel.size() < 10'000; n += nodes / 10'000) sel.emplace_back(n, tulk::node_attr{});

  double floor = 1e300, step = 1e300;
  std::size_t listed = 0, props = 0;
  for (int i = 0; i < 5; ++i) {
    auto r = m.lock_read();
    auto t0 = clock_type::now();
    std::size_t found = 0;
    for (const auto& [n, a] : sel)
      if (const auto it = r._nodes.find(n); it != r._nodes.end())
        found += it->second.edge ? r._edges.count(it->second.edge) : r._vertices.count(it->second.vertex);
    floor = std::min(floor, ms_since(t0));
    if (found != sel.size()) throw std::runtime_error("selection outside the model");
    t0 = clock_type::now();
    const auto l = tulk::fix::delete_list_of_selection(r, sel);
    const auto p = tulk::fix::delete_props(r, l.removed);
    step = std::min(step, ms_since(t0));
    listed = l.nodes.size();
    props = p.size();
  }
  std::printf("delete: %zu selected of %u nodes: list %zu entries, %zu props\n", sel.size(), nodes, listed, props);
  std::printf("floor lookups        %8.3f ms\n", floor);
  std::printf("delete start step    %8.3f ms  ratio %.2f (aim < 16 ms)\n", step, step / floor);
}

}  // namespace

int main(int argc, char** argv) try {
  const std::uint32_t nodes = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 1'000'000;
  tulk_test::TempDir home("tulk-bench-xdg");
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  tulk_test::TestCA ca;
  ca.trust();

  const tulk::cube c = tube_volume();
  connect_figures f = session_connect(ca, c);
  std::sort(f.ratios.begin(), f.ratios.end());
  const double median = (f.ratios[4] + f.ratios[5]) / 2;
  std::printf("floor compute        %8.3f ms (best of 10)\n", f.floor);
  std::printf("connect key to path  %8.3f ms (best of 10)  ratio %.2f, median of pairs %.2f (aim <= 1.1)\n",
              f.session, f.session / f.floor, median);
  bench_delete(nodes);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}
