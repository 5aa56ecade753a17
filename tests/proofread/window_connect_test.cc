// Connect on the real window against the scripted protocol peer, with a
// close-up cube made here (a bright tube along x): the path found and
// shown, the preconditions, superseded searches, and Space and B sending
// the shown path as one add_edge_.
#include "peer-window.hh"

#include <QAction>
#include <QTest>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "corelib/delta-body.hh"
#include "fix/graph/connect-alg.hh"
#include "proofread/canvas.hh"
#include "proofread/walk.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/mem-file-text.hh"

using namespace peer_window;
using tulk::proofread::Window;

namespace {

tulk::node_attr on_tube(double x) { return tulk::node_attr(x, 16.5, 16.5, 1, 3); }

// The edge 1-2-3 from x = 4 to 12 on the tube.
std::string tube_edge() {
  tulk::model_state st;
  st.commit_num = 5;
  st.edges.push_back({{1, 2, 3}, {on_tube(4), on_tube(8), on_tube(12)}});
  std::stringbuf sb;
  st.save(sb);
  return std::move(sb).str();
}

// A dim 64 x 32 x 32 u8 block with a bright tube along x at y = z = 16.
tulk::cube tube_cube() {
  tulk::cube c(tulk::cube_type::u8, {64, 32, 32});
  for (std::uint32_t z = 0; z < 32; ++z)
    for (std::uint32_t y = 0; y < 32; ++y) {
      char* row = c.data() + z * c.zstride() + y * c.ystride();
      std::memset(row, y >= 15 && y <= 17 && z >= 15 && z <= 17 ? 250 : 10, c.ystride());
    }
  return c;
}

tulk::fix::Position free_point(double x) {
  const tulk::node_attr a = on_tube(x);
  return {0, a.ipos[0], a.ipos[1], a.ipos[2], 1};
}

// The close-up channel 1 with the tube block as its cube, identity
// transform, full contrast.
void give_cube(Window::PRIV& p) {
  p._closeup_ch = 1;
  p._cube_infos.resize(1);
  p._cube_infos[0].xform = {};
  p._cube_infos[0].range = {0, 1};
  p._xfunc_states.resize(1);
  p._xfunc_states[0] = {0, 1, 0, 1};
  p._cube = tube_cube();
  p._cube_offset = {0, 0, 0};
}

// Current position on node n, target tgt.
void place(Window& w, tulk::node_id n, const tulk::fix::Position& tgt) {
  Window::PRIV& p = w.priv();
  auto r = p._model.lock_read();
  p.jumpToPosition(tulk::proofread::node_position(n, r), r);
  p.target_changed(tgt, r);
}

bool same_nodes(const std::vector<tulk::node_attr>& a, const std::vector<tulk::node_attr>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].ipos != b[i].ipos || a[i].misc != b[i].misc) return false;
  return true;
}

bool idle(Window& w) { return w.priv()._prelock_model.load() == 0; }

// A window on the tube edge, loaded, with the cube given and tier 1
// (Edit mode); act runs once it is ready, check once act's done() holds.
struct connect_run {
  peer_thread peer;
  QPointer<Window> w;
  bool box = false;

  explicit connect_run(const std::string& repo, std::vector<std::string> commit_replies = {}) {
    peer.repository(5, scripted_reply::with_stream("OK", tube_edge()), "", 1);
    for (auto& r : commit_replies) peer.add("COMMIT", scripted_reply::header(r));
    w = open_window(peer.port(), repo);
  }
  bool run(const std::function<void(Window&)>& act, const std::function<bool(Window&)>& done,
           const std::function<void(Window&)>& check) {
    script sc;
    sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); },
            [&] {
              give_cube(w->priv());
              act(*w);
            })
        .then("done", [&] { return w && done(*w); },
              [&] {
                check(*w);
                box = any_box_shown();
                tulk::Application::request_quit();
              });
    sc.run(60000);
    if (!sc.finished()) qWarning("%s", sc.waiting_for().constData());
    return sc.finished();
  }
};

}  // namespace

class window_connect_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  // C from the edge's end into the dark: a path along the tube from node 3
  // to the free target, on the canvas as it is in _path; then Space sends
  // exactly those nodes and the current position ends on the last new one.
  void a_path_from_the_cube_is_shown_and_space_sends_it() {
    connect_run run("found", {"OK 100:5:0"});
    tulk::delta<tulk::add_edge_> found;
    std::vector<tulk::node_attr> shown;
    int step = 0;
    tulk::node_id cur_after = 0;
    QVERIFY(run.run(
        [&](Window& w) {
          place(w, 3, free_point(40));
          w.priv()._ui.tracing_connect->trigger();
          QCOMPARE(w.priv()._prelock_model.load(), 1);
        },
        [&](Window& w) {
          Window::PRIV& p = w.priv();
          if (step == 0 && idle(w)) {
            found = p._path;
            shown = p._ui.canvas->path_data();
            step = 1;
            p._ui.tracing_extend->trigger();
            return false;
          }
          return step == 1 && idle(w) && p._hist.body_count() == 6;
        },
        [&](Window& w) {
          auto r = w.priv()._model.lock_read();
          cur_after = tulk::fix::node_at(w.priv()._cur_pos, r);
        }));
    QVERIFY(!run.box);
    QVERIFY(found.nodes.size() >= 2);
    QCOMPARE(found.left.node, tulk::node_id{3});
    QCOMPARE(found.left.node2, tulk::node_id{0});
    QCOMPARE(found.right.node, tulk::node_id{0});
    QVERIFY(same_nodes(shown, found.nodes));
    // Along the tube towards x = 40.
    QVERIFY(std::abs(found.nodes.back().ipos[0] - 40 * 1024) < 2 * 1024);
    for (const auto& n : found.nodes) QVERIFY(std::abs(n.ipos[1] - 16 * 1024) < 3 * 1024);
    QCOMPARE(run.peer.lines_of("COMMIT"), std::vector<std::string>{"COMMIT 1025:5:0"});
    QCOMPARE(run.peer.bodies_of("COMMIT"), std::vector<std::string>{tulk_test::text_of(tulk::encode_delta(found))});
    // The new nodes are 100 on, the existing left end not counted.
    QCOMPARE(cur_after, tulk::node_id(100 + found.nodes.size() - 2));
    QVERIFY(run.w == nullptr || run.w->priv()._path.nodes.empty());
  }

  // B sends the same path; the current position stays at its start, the
  // existing node where the path leaves the edge.
  void b_branches_and_stays_at_the_start() {
    connect_run run("branch", {"OK 100:5:0"});
    int step = 0;
    tulk::node_id cur_after = 0;
    std::size_t sent = 0;
    tulk::link_id left{};
    QVERIFY(run.run([&](Window& w) { place(w, 2, free_point(30)); w.priv()._ui.tracing_connect->trigger(); },
                    [&](Window& w) {
                      Window::PRIV& p = w.priv();
                      if (step == 0 && idle(w)) {
                        sent = p._path.nodes.size();
                        left = p._path.left;
                        step = 1;
                        p._ui.tracing_branch->trigger();
                        return false;
                      }
                      return step == 1 && idle(w) && p._hist.body_count() == 6;
                    },
                    [&](Window& w) {
                      auto r = w.priv()._model.lock_read();
                      cur_after = tulk::fix::node_at(w.priv()._cur_pos, r);
                      QVERIFY(w.priv()._ui.canvas->path_data().empty());
                      QCOMPARE(w.priv()._path_busy, 0);
                    }));
    QVERIFY(sent >= 2);
    QCOMPARE(run.peer.lines_of("COMMIT"), std::vector<std::string>{"COMMIT 1025:5:0"});
    QVERIFY(left.node != 0 && left.node2 == 0);
    QCOMPARE(cur_after, left.node);
  }

  // Unmet preconditions: nothing starts, the guard stays 0, no job is
  // made, and Space has no path to send.
  void connect_without_its_inputs_does_nothing() {
    struct refusal {
      const char* name;
      std::function<void(Window::PRIV&)> spoil;
    };
    const std::vector<refusal> refusals = {
        {"no target", [](Window::PRIV& p) { p._tgt_pos = {}; }},
        {"no current position", [](Window::PRIV& p) { p._cur_pos = {}; }},
        {"no cube received", [](Window::PRIV& p) { p._cube = {}; }},
        {"no close-up channel", [](Window::PRIV& p) { p._closeup_ch = 0; }},
        {"a path being committed", [](Window::PRIV& p) { p._path_busy = -1; }},
    };
    connect_run run("refused");
    std::vector<std::string> failed;
    QVERIFY(run.run(
        [&](Window& w) {
          Window::PRIV& p = w.priv();
          for (const refusal& r : refusals) {
            place(w, 3, free_point(40));
            give_cube(p);
            p._path_busy = 0;
            r.spoil(p);
            p.tracing_connect();
            if (p._prelock_model.load() != 0 || p._connect_st) failed.emplace_back(r.name);
          }
          p._path_busy = 0;
          // A commit owning the model.
          place(w, 3, free_point(40));
          give_cube(p);
          p._prelock_model.store(-1);
          p.tracing_connect();
          if (p._connect_st) failed.emplace_back("a commit running");
          p._prelock_model.store(0);
          p._ui.tracing_extend->trigger();
        },
        [](Window& w) { return idle(w); }, [](Window&) {}));
    QVERIFY2(failed.empty(), failed.empty() ? "" : failed.front().c_str());
    QVERIFY(run.peer.lines_of("COMMIT").empty());
  }

  // Pressed three times with the positions unchanged: attempts 0, 1, 2,
  // all three running at once and only the newest one's path taken (the
  // straight line of attempt 2); after the target moved, 0 again. Extend
  // waits for every search.
  void searches_supersede_one_another() {
    connect_run run("supersede");
    std::vector<std::uint32_t> attempts;
    std::vector<int> guards;
    std::vector<std::shared_ptr<tulk::fix::ConnectJob>> jobs;
    bool extend_started = true;
    tulk::delta<tulk::add_edge_> expected, got;
    std::uint32_t after_move = 99;
    QVERIFY(run.run(
        [&](Window& w) {
          Window::PRIV& p = w.priv();
          place(w, 3, free_point(40));
          for (int i = 0; i < 3; ++i) {
            p.tracing_connect();
            attempts.push_back(p._connect_st->attempt);
            guards.push_back(p._prelock_model.load());
            jobs.push_back(p._connect_st);
          }
          p._path.nodes = {on_tube(1), on_tube(2)};
          extend_started = p.start_extend().valid();
          const std::atomic<std::uint8_t> never{0};
          tulk::fix::ConnectAlg alg{p._model, p._cur_pos, p._tgt_pos, 2, never, p._cube, p._cube_infos[0].xform,
                                    p._cube_offset, {0, 1}};
          expected = alg.compute();
        },
        [&](Window& w) {
          Window::PRIV& p = w.priv();
          if (!idle(w)) return false;
          if (after_move != 99) return true;
          got = p._path;
          place(w, 3, free_point(41));
          p.tracing_connect();
          after_move = p._connect_st->attempt;
          return false;
        },
        [](Window&) {}));
    QCOMPARE(attempts, (std::vector<std::uint32_t>{0, 1, 2}));
    QCOMPARE(guards, (std::vector<int>{1, 2, 3}));
    QVERIFY(jobs[0]->cancelled.load() && jobs[1]->cancelled.load());
    QVERIFY(!extend_started);
    QVERIFY(expected.nodes.size() >= 2);
    QVERIFY(same_nodes(got.nodes, expected.nodes));
    QCOMPARE(after_move, 0u);
  }

  // A current position on an edge the model no longer holds: the search
  // fails, one line goes to standard error, and the shown path stays.
  void a_failed_search_leaves_the_path() {
    connect_run run("stale");
    const std::vector<tulk::node_attr> kept = {on_tube(1), on_tube(2)};
    std::string err;
    bool path_kept = false, shown_kept = false;
    std::optional<tulk_test::stderr_capture> capture;
    QVERIFY(run.run(
        [&](Window& w) {
          Window::PRIV& p = w.priv();
          place(w, 3, free_point(40));
          p._path.nodes = kept;
          p.canvas_set_path(kept);
          p._cur_pos.position = 999;  // edge 999, index 0
          capture.emplace();
          p.tracing_connect();
        },
        [](Window& w) { return idle(w); },
        [&](Window& w) {
          err = capture->take();
          path_kept = same_nodes(w.priv()._path.nodes, kept);
          shown_kept = same_nodes(w.priv()._ui.canvas->path_data(), kept);
        }));
    QVERIFY(path_kept);
    QVERIFY(shown_kept);
    // Debug lines aside, the failure's own line.
    std::istringstream lines(err);
    int plain = 0;
    for (std::string l; std::getline(lines, l);)
      if (!l.empty() && l[0] != '[' && l.find("]: ") == std::string::npos) ++plain;
    QVERIFY2(plain == 1, err.c_str());
  }

  // Both ends on one voxel: no path; the canvas's path is emptied and
  // Space then sends nothing.
  void a_search_without_a_path_empties_it() {
    connect_run run("empty");
    int step = 0;
    bool shown_before = false;
    QVERIFY(run.run(
        [&](Window& w) {
          place(w, 3, free_point(40));
          w.priv().tracing_connect();
        },
        [&](Window& w) {
          Window::PRIV& p = w.priv();
          if (step == 0 && idle(w)) {
            shown_before = p._ui.canvas->path_data().size() >= 2;
            {
              auto r = p._model.lock_read();
              p.target_changed(tulk::proofread::node_position(3, r), r);
            }
            p._cur_pos = p._tgt_pos;
            step = 1;
            p.tracing_connect();
            return false;
          }
          if (step == 1 && idle(w)) {
            step = 2;
            p._ui.tracing_extend->trigger();
          }
          return step == 2 && idle(w);
        },
        [](Window& w) {
          QVERIFY(w.priv()._ui.canvas->path_data().empty());
          QVERIFY(w.priv()._path.nodes.empty());
        }));
    QVERIFY(shown_before);
    QVERIFY(run.peer.lines_of("COMMIT").empty());
  }
};

int main(int argc, char** argv) { return peer_window::run_window_test<window_connect_test>(argc, argv); }

#include "window_connect_test.moc"
