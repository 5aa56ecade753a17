// One editing command of the editor session on a model of about 10^6
// nodes, headless over the recording adapter against the scripted peer on
// loopback TLS: clear_end_state from its start step to the end of its
// finishing step (encoding, COMMIT, the verdict, staging on the pool, the
// application on the GUI thread), beside its floor in the same run: a bare
// COMMIT round trip of the same delta on a plain connection plus the
// model's own staging and apply of that one-prop change in a bare model of
// the same snapshot. Medians of K commands; the ratio is printed (aim <=
// 1.2), and the GUI thread's busy time per command.
// Beside it, what the machine charges any such command: the round trip in
// turns with the commands, the apply after such a round trip (it then meets
// the caches as the command's does), and one wake-up of a thread that
// sleeps in its io_context, as the session's io thread does between
// commands (the GUI's hand-off to it can cost no less).
// Then the canvas's next frame after a command, over the recording GL on a
// second session: a command marks the model changed, and that frame
// rebuilds the draw lists from the whole model on the GUI thread.
//
//   bench_graph_session_commit_bench [NODES] [K]
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/streambuf.hh"
#include "fix/commit-steps.hh"
#include "fix/commit-submit.hh"
#include "fix/session-impl.hh"
#include "forest-gen.hh"
#include "recording-adapter.hh"
#include "testutil/commit-step-rows.hh"
#include "testutil/floor-client.hh"
#include "testutil/peer-thread.hh"
#include "testutil/bare-model.hh"
#include "testutil/mem-file-text.hh"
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
using tulk_test::scripted_reply;

double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class bench_peer : public tulk_test::peer_thread {
 public:
  using peer_thread::peer_thread;

  // A repository of 101 commits whose snapshot is given; k accepted
  // commits after it.
  void script(const std::string& snapshot, std::size_t k) {
    add_first_load("OK 2:1:101::bench", scripted_reply::with_stream("OK", snapshot));
    for (std::size_t i = 0; i < k; ++i) add("COMMIT", scripted_reply::header("OK 2000000:" + std::to_string(101 + i) + ":0"));
  }
};

// A thread asleep in its idle io_context; once() posts to it and returns
// the seconds until the handler starts, waiting awake meanwhile as the
// benchmark's GUI loop does. (Waking a thread from a futex or from epoll
// costs alike here.)
class sleeping_thread {
 public:
  sleeping_thread() : _thread([this] { _io.run(); }) {}
  ~sleeping_thread() {
    _work.reset();
    _thread.join();
  }
  sleeping_thread(const sleeping_thread&) = delete;
  sleeping_thread& operator=(const sleeping_thread&) = delete;

  double once() {
    std::atomic<bool> ran{false};
    clock_type::time_point at;
    const auto t0 = clock_type::now();
    boost::asio::post(_io, [&] {
      at = clock_type::now();
      ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) std::this_thread::yield();
    return std::chrono::duration<double>(at - t0).count();
  }

 private:
  boost::asio::io_context _io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work{_io.get_executor()};
  std::thread _thread;
};

// The floor's model work: the one-prop change staged and applied.
double own_apply(tulk::edge_model& m, tulk::node_id n) {
  const auto t0 = clock_type::now();
  tulk::delta<tulk::del_patch_> d;
  d.props.emplace_back(n, "state");
  if (!tulk::stage_own_commit(m, 2'000'000, std::move(d))) throw std::runtime_error("floor staging refused");
  tulk::edge_model::updater up(m);
  if (!up.apply()) throw std::runtime_error("floor apply failed");
  return since(t0);
}

// The medians of each step of the commands, from the session's records
// and the peer's arrival times (the same clock).
void print_steps(const std::vector<clock_type::time_point>& keys, const std::vector<clock_type::time_point>& ends,
                 const std::vector<tulk::commit_steps>& recs, const std::vector<clock_type::time_point>& arrivals) {
  const auto secs = [](clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  const std::vector<tulk_test::commit_step_row> rows =
      tulk_test::commit_step_rows("start step", keys, ends, recs, arrivals, false);
  std::printf("its steps (medians, ms):");
  for (const auto& [name, of] : rows) {
    std::vector<double> v;
    for (std::size_t i = 0; i < recs.size(); ++i) v.push_back(of(i));
    std::printf(" %s %.3f;", name, median(std::move(v)) * 1e3);
  }
  std::printf("\n");
  // Medians of steps need not add up to the commands' median: the steps
  // of the median command and of the slowest one show where time went.
  std::vector<std::size_t> order(recs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ends[a] - keys[a] < ends[b] - keys[b]; });
  for (const auto& [what, i] : {std::pair{"median", order[order.size() / 2]}, std::pair{"slowest", order.back()}}) {
    std::printf("the %s command (number %zu), %.3f ms:", what, i + 1, secs(keys[i], ends[i]) * 1e3);
    for (const auto& [name, of] : rows) std::printf(" %s %.3f;", name, of(i) * 1e3);
    std::printf("\n");
  }
}

// Seconds of one frame of s's canvas.
double frame(session_loops& loops, session_type& s) {
  double t = 0;
  loops.run_on_gui([&] {
    const auto t0 = clock_type::now();
    s.canvas_render();
    t = since(t0);
  });
  return t;
}

// A session whose canvas is set up before it connects, as the window's
// is, loaded from peer; its first frame, a frame without a change, and the
// frames after commands on the nodes given, each command awaited.
void frames_after_commands(const tulk_test::TestCA& ca, const std::string& snapshot,
                           const std::vector<tulk::node_id>& nodes) {
  session_loops loops;
  bench_peer peer(ca.server());
  peer.script(snapshot, nodes.size());
  auto s = std::make_shared<session_type>(loops);
  s->_args = tulk::fix::Session::Args{"bench", "pw", "127.0.0.1", peer.port(), "bench", {}};
  recording_window w;
  loops.run_on_gui([&] {
    s->constructed(&w);
    s->init_opengl(1, 801, 600);
  });
  if (!s->canvas_gl_state().ready)
    throw std::runtime_error("the canvas was not set up: " + w.first("ui_critical_error"));
  if (!loops.run_until([&] { return s->stage() == tulk::fix::SessionStage::Ready && s->prelock_model() == 0; },
                       std::chrono::seconds(600)))
    throw std::runtime_error("the canvas's session did not load");
  const double first = frame(loops, *s);
  const double unchanged = frame(loops, *s);
  std::vector<double> after;
  for (const auto n : nodes) {
    tulk::fix::Position p;
    {
      auto r = s->model().lock_read();
      p = tulk::fix::Position::at(tulk::edge_model::position::of_vertex(n), r._vertices.at(n).attr);
    }
    loops.run_on_gui([&] { s->set_target(p); });
    frame(loops, *s);
    loops.run_on_gui([&] { s->clear_end_state(); });
    loops.run_until([&] { return s->prelock_model() == 0; });
    after.push_back(frame(loops, *s));
  }
  if (w.has("critical_error")) throw std::runtime_error("a command of the canvas's session failed");
  tulk_test::gl_log().calls.clear();
  std::printf("next frame after a command %8.3f ms on the GUI thread (the first frame %.3f ms, one without a change "
              "%.3f ms)\n",
              median(after) * 1e3, first * 1e3, unchanged * 1e3);
  std::weak_ptr<session_type> weak = s;
  s.reset();
  loops.run_until([&] { return weak.expired(); }, std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) try {
  const std::uint32_t nodes = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 1'000'000;
  const std::size_t k = argc > 2 ? std::stoul(argv[2]) : 21;
  tulk_test::TempDir home("tulk-bench-xdg");
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  tulk_test::TestCA ca;
  ca.trust();

  // The forest, whose leaves carry "state=end" often enough: k of them.
  tulk::model_state st = graph_testing::forest({.nodes = nodes, .seed = 11});
  st.commit_num = 101;
  std::vector<tulk::node_id> ends;
  for (const auto& [n, text] : st.props)
    if (text == "state=end" && ends.size() < k) ends.push_back(n);
  std::stringbuf sb;
  if (!st.save(sb)) throw std::runtime_error("snapshot not saved");
  const std::string snapshot = std::move(sb).str();
  std::printf("model: %u nodes, %zu edges, snapshot %zu bytes; %zu commands\n", nodes, st.edges.size(),
              snapshot.size(), ends.size());

  // Floors.
  std::vector<double> rtts, applies;
  {
    bench_peer peer(ca.server());
    peer.script(snapshot, ends.size());
    tulk_test::floor_client c(peer.port(), "bench", "pw", "bench");
    for (const auto n : ends) {
      tulk::delta<tulk::del_patch_> d;
      d.props.emplace_back(n, "state");
      rtts.push_back(c.commit(std::move(d), 101, 0));
    }
  }
  {
    tulk::edge_model m;
    tulk_test::load_bare_model(m, snapshot);
    for (const auto n : ends) applies.push_back(own_apply(m, n));
  }

  // The session's commands.
  session_loops loops;
  bench_peer peer(ca.server());
  peer.script(snapshot, ends.size());
  auto s = std::make_shared<session_type>(loops);
  s->_args = tulk::fix::Session::Args{"bench", "pw", "127.0.0.1", peer.port(), "bench", {}};
  recording_window w;
  boost::asio::post(loops.gui, [&] {
    s->constructed(&w);
    s->login();
  });
  if (!loops.run_until([&] { return s->stage() == tulk::fix::SessionStage::Ready && s->prelock_model() == 0; },
                       std::chrono::seconds(600)))
    throw std::runtime_error("the session did not load");
  std::vector<double> commands, gui;
  std::vector<clock_type::time_point> keys, finished;
  std::vector<tulk::commit_steps> recs;
  tulk::commit_steps steps;
  s->record_steps(&steps);
  // The floor's round trip again, in turns with the commands, on a second
  // peer: both then meet the same load of the machine.
  bench_peer turn_peer(ca.server());
  turn_peer.script(snapshot, 2 * ends.size());
  tulk_test::floor_client turn_client(turn_peer.port(), "bench", "pw", "bench");
  std::vector<double> turn_rtts;
  for (const auto n : ends) {
    {
      tulk::delta<tulk::del_patch_> d;
      d.props.emplace_back(n, "state");
      turn_rtts.push_back(turn_client.commit(std::move(d), 101, 0));
    }
    tulk::fix::Position p;
    {
      auto r = s->model().lock_read();
      p = tulk::fix::Position::at(tulk::edge_model::position::of_vertex(n), r._vertices.at(n).attr);
    }
    boost::asio::post(loops.gui, [&] { s->set_target(p); });
    loops.run_until([&] { return s->target().position == p.position; });
    // From the start step to the end of the finishing step; the GUI
    // thread's share is the time its handlers ran.
    double busy = 0;
    steps.clear();
    const auto t0 = clock_type::now();
    boost::asio::post(loops.gui, [&] { s->clear_end_state(); });
    bool started = false;
    for (;;) {
      const auto h0 = clock_type::now();
      const std::size_t ran = loops.gui.poll_one();
      if (ran) {
        busy += since(h0);
        if (!started) {
          started = true;
          continue;
        }
        if (s->prelock_model() == 0) break;
      } else {
        std::this_thread::yield();
      }
    }
    const auto t1 = clock_type::now();
    commands.push_back(std::chrono::duration<double>(t1 - t0).count());
    gui.push_back(busy);
    keys.push_back(t0);
    finished.push_back(t1);
    recs.push_back(steps);
    if (w.has("critical_error")) throw std::runtime_error("a command failed");
  }
  if (s->history().body_count() != 101 + ends.size()) throw std::runtime_error("not every command was accepted");
  // The same turns without the session, each round trip followed by a
  // wake-up and the apply on a bare model: what the machine charges a
  // command in that rhythm. Apart from the commands, so that their own
  // turns stay as they were.
  std::vector<double> turn_applies, wakes;
  {
    tulk::edge_model turn_model;
    tulk_test::load_bare_model(turn_model, snapshot);
    sleeping_thread sleeper;
    for (const auto n : ends) {
      tulk::delta<tulk::del_patch_> d;
      d.props.emplace_back(n, "state");
      turn_client.commit(std::move(d), 101, 0);
      wakes.push_back(sleeper.once());
      turn_applies.push_back(own_apply(turn_model, n));
    }
  }

  const double floor = median(rtts) + median(applies);
  const double cmd = median(commands);
  std::printf("floor COMMIT round trip  %8.3f ms\n", median(rtts) * 1e3);
  std::printf("floor one-prop apply     %8.3f ms (the first %.3f ms, the slowest %.3f ms)\n", median(applies) * 1e3,
              applies.front() * 1e3, *std::max_element(applies.begin(), applies.end()) * 1e3);
  std::printf("floor COMMIT round trip in turns with the commands %.3f ms\n", median(turn_rtts) * 1e3);
  std::printf("floor one-prop apply after a round trip %.3f ms\n", median(turn_applies) * 1e3);
  std::printf("floor wake-up of a sleeping io thread after a round trip %.3f ms\n", median(wakes) * 1e3);
  const double in_turns = median(turn_rtts) + median(applies);
  const double machine = median(turn_rtts) + median(turn_applies) + median(wakes);
  std::printf("command (median)         %8.3f ms  ratio %.2f (aim <= 1.2), %.2f to the floor in turns\n", cmd * 1e3,
              cmd / floor, cmd / in_turns);
  std::printf("  %.2f to the round trip in turns, the apply after a round trip and one wake-up (%.3f ms)\n",
              cmd / machine, machine * 1e3);
  std::printf("GUI thread per command   %8.3f ms\n", median(gui) * 1e3);
  print_steps(keys, finished, recs, tulk_test::commit_arrivals(peer, recs.size()));
  {
    std::weak_ptr<session_type> weak = s;
    s.reset();
    loops.run_until([&] { return weak.expired(); }, std::chrono::seconds(30));
  }
  const auto few = static_cast<std::ptrdiff_t>(std::min<std::size_t>(ends.size(), 5));
  frames_after_commands(ca, snapshot, {ends.begin(), ends.begin() + few});
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "error: %s\n", e.what());
  return 1;
}
