// The real window against the scripted protocol peer: the first load's
// intermediate applications by the size of the commit reply, the snapshot
// cache (a dump past 16 MiB read again by the next run without GET.MODEL,
// garbage at the cache path deleted), and repositories without commits.
#include "gui-test.hh"
#include "proofread-test.hh"

#include <QAction>
#include <QPointer>
#include <QTest>

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "corelib/model.hh"
#include "fix/snapshot-cache.hh"
#include "proofread/window-priv.hh"
#include "proofread/window.hh"
#include "testutil/repo-gen.hh"
#include "testutil/scripted-peer.hh"
#include "peer-window.hh"

using tulk::proofread::Window;
using tulk_test::scripted_reply;
using namespace proofread_test;
using namespace peer_window;
namespace fs = std::filesystem;

namespace {

// Generated commits back to back, exactly `bytes` long: the last one is an
// annotation on a new node whose value takes up the rest.
struct commit_stream {
  std::string bytes;
  // Generated ids start at 0, so this is also the id that the next commit in the stream takes; the
  // filler record uses it that way.
  std::uint32_t count = 0;
};
// The generator's seed is fixed, so each call makes the same commits in the same order.
// refresh_applies_new_commits counts on this when it makes them again with its own generator of
// seed 7.
commit_stream exactly(std::size_t bytes) {
  tulk_test::repo_generator gen(7, {.ends_on_own_nodes = false});
  commit_stream out;
  std::uint32_t nid = 1;
  // Whole generated records go in until at most 4096 bytes are left for the filler. For 200'000
  // bytes the loop ends as soon as the stream holds 195'904 or more.
  while (out.bytes.size() + 4096 < bytes) {
    const auto c = gen.next();
    out.bytes += record(c.info, c.delta);
    nid = c.info.nid0 + 1000;  // past any node the commit made
    ++out.count;
  }
  tulk::commit_info info{out.count, "pad", 0, nid, tulk::delta_type::add_prop_};
  // The first try fills the whole remainder with the value, which is too long because the record's
  // other parts take space as well. Each further try is one character shorter, until stream and
  // record together hit the wanted length.
  for (std::size_t fill = bytes - out.bytes.size(); fill > 0; --fill) {
    tulk::delta<tulk::add_prop_> d{{0, 0}, tulk::node_attr(1.0, 2.0, 3.0, 1.0, 3), "pad=" + std::string(fill, 'x')};
    std::stringbuf sb;
    tulk::delta_traits<tulk::add_prop_>::save(d, sb);
    const std::string last = record(info, std::move(sb).str());
    if (out.bytes.size() + last.size() == bytes) {
      out.bytes += last;
      ++out.count;
      return out;
    }
  }
  // Reached when no filler length gives the exact size. qFatal ends the program, so no return is
  // needed after it.
  qFatal("no stream of %zu bytes", bytes);
}

}  // namespace

class window_peer_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void intermediate_applications_follow_the_reply_size_data() {
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("applications");
    // This row is one byte short of 2^20 and the next is exactly 2^20, so the pair pins the size
    // at which the load begins to apply in steps. The counts follow from the step: 100 / 25 = 4,
    // and 100 / 5 = 20 for the last row.
    QTest::newRow("below 1 MiB: at 100 %") << 1'048'575 << 1;
    QTest::newRow("1 MiB: every 25 %") << 1'048'576 << 4;
    QTest::newRow("10 MiB: every 5 %") << 10'485'760 << 20;
  }
  void intermediate_applications_follow_the_reply_size() {
    QFETCH(int, bytes);
    QFETCH(int, applications);
    const commit_stream s = exactly(static_cast<std::size_t>(bytes));
    // The rows differ by as little as one byte, so a stream of another length would test the wrong
    // side of the limit.
    QCOMPARE(s.bytes.size(), static_cast<std::size_t>(bytes));
    peer_thread peer;
    peer.repository(s.count, scripted_reply::header("NO Not found."), s.bytes);
    tulk_gui_test::stderr_capture capture;
    bool box = false;
    // The repository name is part of the snapshot cache path, so a name for each row keeps one row
    // from starting on a snapshot of another.
    QPointer<Window> w = open_window(peer.port(), "steps" + std::to_string(bytes));
    script sc;
    // A box ends the wait too, so an error shows up at once in the check of box below instead of
    // as a timeout after two minutes.
    sc.then("loaded and seeded", [&] { return settled(w, s.count) || any_box_shown(); },
            quit_noting(box));
    sc.run(120000);
    // Taken before the checks, because a failing QVERIFY or QCOMPARE returns from the method.
    const auto lines = tulk_gui_test::debug_texts(capture.take());
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    // Every intermediate application has something staged to show.
    QCOMPARE(count(until(lines, "load commits timming: "), "1model changed"), applications);
    // With no snapshot to be had, GET.MODEL is followed by one GET.COMMITS for the whole history,
    // however many steps it is applied in.
    QCOMPARE(peer.tags(), (std::vector<std::string>{"LOGIN", "SELECT", "GET.CATALOG", "GET.STATE", "GET.MODEL",
                                                    "GET.COMMITS"}));
  }

  void a_dump_past_16_mib_is_read_by_the_next_run_without_get_model() {
    // 16'777'216 is 2^24, that is 16 MiB; the extra 4096 bytes put the stream clearly past the
    // limit.
    const commit_stream s = exactly(16'777'216 + 4096);
    peer_thread peer;
    peer.repository(s.count, scripted_reply::header("NO Not found."), s.bytes);
    // Host, port and repository name make up the path. The second window must therefore connect to
    // the same peer under the same name, or it would look for another file.
    const fs::path cache = tulk::snapshot_cache_path("127.0.0.1", peer.port(), "dumped");
    {
      QPointer<Window> w = open_window(peer.port(), "dumped");
      bool box = false;
      script sc;
      // settled() alone is not enough, as the file is looked for right after this run. The step
      // also waits until loaded_bytes() is back at 0, which is taken as the sign that the dump is
      // over.
      sc.then("loaded and dumped",
              [&] { return (settled(w, s.count) && w->priv()._model.loaded_bytes().load() == 0) || any_box_shown(); },
              quit_noting(box));
      sc.run(120000);
      QVERIFY2(sc.finished(), sc.waiting_for().constData());
      QVERIFY(!box);
    }
    QVERIFY(fs::exists(cache));
    tulk::model_state st;
    auto in = tulk::make_streambuf(cache.c_str());
    // Reading the file back shows that it is a whole snapshot and not just a file that exists. Its
    // commit number must be the full count, or the second run would have to ask for the rest.
    QVERIFY(st.load(*in));
    QCOMPARE(st.commit_num, s.count);
    // The peer keeps one list of requests across both windows; this length marks where those of
    // the second run begin.
    const std::size_t before = peer.tags().size();
    QPointer<Window> w = open_window(peer.port(), "dumped");
    bool box = false;
    script sc;
    sc.then("loaded from the cache", [&] { return settled(w, s.count) || any_box_shown(); }, quit_noting(box));
    sc.run(120000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    const auto all = peer.tags();
    const std::vector<std::string> later(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // The cache covers every commit: neither the snapshot nor commits are asked for.
    QCOMPARE(later, (std::vector<std::string>{"LOGIN", "SELECT", "GET.CATALOG", "GET.STATE"}));
    // Removed at the end so that the dump does not stay behind for a later run that happens to get
    // the same port.
    fs::remove(cache);
  }

  void garbage_at_the_cache_path_is_deleted_and_the_model_downloaded() {
    peer_thread peer;
    // The snapshot holds commits 0 to 4, which is all five the repository has. That is why the
    // list of requests below ends at GET.MODEL, with no GET.COMMITS.
    peer.repository(5, scripted_reply::with_stream("OK", snapshot(5, true)), "");
    const fs::path cache = tulk::snapshot_cache_path("127.0.0.1", peer.port(), "garbage");
    // Written before the window opens, since the cache is looked up during the first load.
    tulk_test::write_file(cache, "this is no snapshot");
    QPointer<Window> w = open_window(peer.port(), "garbage");
    bool box = false;
    script sc;
    sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); }, quit_noting(box));
    sc.run(60000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    QCOMPARE(peer.tags(), (std::vector<std::string>{"LOGIN", "SELECT", "GET.CATALOG", "GET.STATE", "GET.MODEL"}));
    QVERIFY(!fs::exists(cache));  // a small snapshot is not cached again
  }

  // A server can tell of an empty repository in two ways, by having no snapshot or by sending one
  // of 0 commits. Both rows must end in the same state.
  void a_repository_without_commits_opens_without_a_box_data() {
    QTest::addColumn<bool>("empty_snapshot");
    QTest::newRow("NO Not found.") << false;
    QTest::newRow("a snapshot of 0 commits") << true;
  }
  void a_repository_without_commits_opens_without_a_box() {
    QFETCH(bool, empty_snapshot);
    peer_thread peer;
    peer.repository(0,
                    empty_snapshot ? scripted_reply::with_stream("OK", snapshot(0, false))
                                   : scripted_reply::header("NO Not found."),
                    "");
    QPointer<Window> w = open_window(peer.port(), "empty");
    bool box = false;
    // Starts at a value that fails the check below, so 0 can only come from the window's own seed
    // position. A window that is already gone gives 1 as well.
    std::uint32_t seeded = 1;
    script sc;
    sc.then("loaded", [&] { return settled(w, 0) || any_box_shown(); })
        .then("a moment for a late box", [t = std::make_shared<QElapsedTimer>()] {
          // The condition is polled, so the clock starts at the first poll and not when the script
          // is put together. The shared pointer keeps one timer across the polls and copies of the
          // lambda.
          if (!t->isValid()) t->start();
          return t->elapsed() > 300;
        }, [&] {
          box = any_box_shown();
          seeded = w ? w->priv()._seed_pos.flags : 1;
          tulk::Application::request_quit();
        });
    sc.run(60000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    QCOMPARE(seeded, 0u);  // nothing to proofread
    QCOMPARE(peer.tags(), (std::vector<std::string>{"LOGIN", "SELECT", "GET.CATALOG", "GET.STATE", "GET.MODEL"}));
  }

  // Skip current cube belongs to editing: a tier-3 user of a guarded
  // repository ("Proofread") walks nodes but draws no new seed.
  void the_next_cube_follows_the_edit_mode_data() {
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("seeds");
    // The load itself draws one seed in both modes. Shift+S adds a second only in Edit, hence 1
    // and 2.
    QTest::newRow("guarded: Proofread") << 2 << 1;
    QTest::newRow("open: Edit") << 1 << 2;
  }
  void the_next_cube_follows_the_edit_mode() {
    QFETCH(int, stage);
    QFETCH(int, seeds);
    const commit_stream s = exactly(200'000);
    peer_thread peer;
    peer.repository(s.count, scripted_reply::header("NO Not found."), s.bytes, 3, stage);
    tulk_gui_test::stderr_capture capture;
    QPointer<Window> w = open_window(peer.port(), "mode" + std::to_string(stage));
    bool box = false, cube_enabled = false, walk_enabled = false;
    int drawn_before_walk = 0;
    tulk::fix::Position before, after;
    // As the user presses them: shortcuts of the active window.
    const auto press = [&](Qt::KeyboardModifiers mods) {
      w->activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(w));
      QTest::keyClick(w, Qt::Key_S, mods);
    };
    script sc;
    sc.then("loaded", [&] { return settled(w, s.count) || any_box_shown(); },
            [&] {
              // Both states are read before any key is pressed, as the load left them.
              cube_enabled = w->priv()._ui.goto_next_cube->isEnabled();
              walk_enabled = w->priv()._ui.goto_next_node->isEnabled();
              before = w->priv()._cur_pos;
              press(Qt::ShiftModifier);
            })
        .then("the next cube, if any, is over", [&] { return settled(w, s.count); },
              [&] {
                // Counted before the plain S, which may draw a seed of its own when the block is
                // done and would spoil the count. peek is used here because the capture is still
                // needed until the take below.
                drawn_before_walk = count_prefix(tulk_gui_test::debug_texts(capture.peek()), "2random seed ");
                // Read again, because in Edit the next cube may have moved the position since the
                // first reading; the walk has to be measured from here.
                before = w->priv()._cur_pos;
                press(Qt::NoModifier);
              })
        .then("walked", [&] { return settled(w, s.count); },
              [&] {
                after = w->priv()._cur_pos;
                quit_noting(box)();
              });
    sc.run(60000);
    capture.take();
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    QCOMPARE(cube_enabled, stage == 1);
    QVERIFY(walk_enabled);
    QCOMPARE(drawn_before_walk, seeds);
    // S moves on: to the next node, or to a new seed when the block is done.
    QVERIFY(after.flags == 1 && after.position != before.position);
  }

  // Another client examines every node and ends both ends meanwhile: the
  // next cube loads that, and no seed is left to draw.
  void the_next_cube_loads_what_others_finished() {
    // The snapshot brings commits 0 to 4 with the edge 1-2-3. Commit 5 marks its three nodes as
    // examined, and commits 6 and 7 put an end state on nodes 1 and 3.
    peer_thread peer;
    std::string finished;
    {
      std::stringbuf sb;
      tulk::delta_traits<tulk::proofread_>::save({{1, 2, 3}}, sb);
      finished += record({5, "bob", 0, 4, tulk::delta_type::proofread_}, std::move(sb).str());
    }
    for (std::uint32_t end : {1u, 3u}) {
      std::stringbuf sb;
      tulk::delta_traits<tulk::add_prop_>::save({{end, 0}, {}, "state=end"}, sb);
      finished += record({end == 1 ? 6u : 7u, "bob", 0, 4, tulk::delta_type::add_prop_}, std::move(sb).str());
    }
    peer.repository(5, scripted_reply::with_stream("OK", snapshot(5, true)), finished);
    // The answer to the second SELECT, which the next cube sends. It raises the count from 5 to 8,
    // so the window learns that three commits are to be fetched.
    peer.add_select("OK 2:1:8::a repository");
    tulk_gui_test::stderr_capture capture;
    QPointer<Window> w = open_window(peer.port(), "finished");
    bool box = false;
    tulk::fix::Position seed;
    script sc;
    sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); },
            [&] {
              // Noted before the trigger, so it is the seed of the first load. Its flags must be 1
              // below, which shows that the single seed drawn belongs to that load.
              seed = w->priv()._seed_pos;
              w->priv()._ui.goto_next_cube->trigger();
            })
        .then("the next cube is over", [&] { return (w && w->priv()._prelock_model.load() == 0 &&
                                                     w->priv()._hist.body_count() == 8) || any_box_shown(); },
              quit_noting(box));
    sc.run(60000);
    const auto lines = tulk_gui_test::debug_texts(capture.take());
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    QCOMPARE(count_prefix(lines, "2random seed "), 1);
    QCOMPARE(seed.flags, 1u);
    QCOMPARE(peer.tags(), (std::vector<std::string>{"LOGIN", "SELECT", "GET.CATALOG", "GET.STATE", "GET.MODEL",
                                                    "SELECT", "GET.COMMITS"}));
  }

  // A commit missing from the reply: nothing of the load is applied, and
  // the box tells it.
  void a_refused_load_applies_nothing() {
    tulk_test::repo_generator gen(7, {.ends_on_own_nodes = false});
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
      const auto c = gen.next();
      // The reply goes from commit 199 straight to 201, while the peer announces all 300.
      if (i != 200) bytes += record(c.info, c.delta);
    }
    peer_thread peer;
    peer.repository(300, scripted_reply::header("NO Not found."), bytes);
    QPointer<Window> w = open_window(peer.port(), "refused");
    QString info;
    // Not 0 to begin with, so the check below passes only if the model was really read and found
    // empty, without even the good commits 0 to 199.
    std::size_t nodes = 1;
    script sc;
    sc.then("the box", [] { return shown_box("Critical Error") != nullptr; }, [&] {
      info = shown_box("Critical Error")->text() + "|" + shown_box("Critical Error")->informativeText();
      nodes = w->priv()._model.lock_read()._nodes.size();
      tulk::Application::request_quit();
    });
    sc.run(60000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QCOMPARE(info, QStringLiteral("Error|load commit error2"));
    QCOMPARE(nodes, std::size_t{0});
  }

  // Refresh brings what others committed meanwhile, without a box and
  // without a new seed.
  void refresh_applies_new_commits() {
    // Only the count is used from this stream. The loop below makes its count - 1 generated
    // commits anew and leaves out the filler; a count of 101, for instance, gives a part of 50, a
    // head of commits 0 to 49 and a tail of 50 to 99.
    const commit_stream s = exactly(300'000);
    // The first load asks for the first part, Refresh for the rest.
    tulk_test::repo_generator gen(7, {.ends_on_own_nodes = false});
    std::string head, tail;
    const std::uint32_t part = s.count / 2;
    for (std::uint32_t i = 0; i + 1 < s.count; ++i) {
      const auto c = gen.next();
      (i < part ? head : tail) += record(c.info, c.delta);
    }
    peer_thread peer;
    peer.repository(part, scripted_reply::header("NO Not found."), head);
    // The second SELECT must announce exactly what head and tail hold together, as the step
    // "refreshed" waits for that number of commits in the history.
    peer.add_select("OK 2:1:" + std::to_string(s.count - 1) + "::a repository");
    peer.add_commits(tail);
    tulk_gui_test::stderr_capture capture;
    QPointer<Window> w = open_window(peer.port(), "refresh");
    bool box = false;
    tulk::fix::Position seed;
    script sc;
    sc.then("loaded", [&] { return settled(w, part) || any_box_shown(); },
            [&] {
              seed = w->priv()._seed_pos;
              w->priv()._ui.view_refresh->trigger();
            })
        .then("refreshed", [&] { return (w && w->priv()._prelock_model.load() == 0 &&
                                         w->priv()._hist.body_count() == s.count - 1) || any_box_shown(); },
              quit_noting(box));
    sc.run(60000);
    const auto lines = tulk_gui_test::debug_texts(capture.take());
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    // The one seed is that of the first load; Refresh adds none.
    QCOMPARE(count_prefix(lines, "2random seed "), 1);
    QCOMPARE(count(lines, "start_refresh"), 1);
    QCOMPARE(count(lines, "finish_refresh"), 1);
    const auto tags = peer.tags();
    // Only the last two requests belong to Refresh: it selects again to learn the new count, then
    // fetches the commits it lacks.
    QCOMPARE(std::vector<std::string>(tags.end() - 2, tags.end()), (std::vector<std::string>{"SELECT", "GET.COMMITS"}));
  }

  // Before the first load ends there is nothing to refresh or go on in.
  void next_cube_and_refresh_wait_for_the_first_load() {
    peer_thread peer;
    peer.silent_login();
    QPointer<Window> w = open_window(peer.port(), "early");
    bool box = false;
    // Set to 1 so that 0 must come from the window. It is read straight after both triggers, so it
    // shows that neither of them took hold of the model.
    int guard = 1;
    script sc;
    sc.then("asked to log in", [&] { return peer.tags() == std::vector<std::string>{"LOGIN"}; },
            [&] {
              w->priv()._ui.goto_next_cube->trigger();
              w->priv()._ui.view_refresh->trigger();
              guard = w->priv()._prelock_model.load();
            })
        .then("a moment for a late box", [t = std::make_shared<QElapsedTimer>()] {
          if (!t->isValid()) t->start();
          return t->elapsed() > 300;
        }, quit_noting(box));
    sc.run(30000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    QCOMPARE(guard, 0);
    // Nothing was sent after the login either, even after the wait of 300 ms.
    QCOMPARE(peer.tags(), std::vector<std::string>{"LOGIN"});
  }
};

int main(int argc, char** argv) { return peer_window::run_window_test<window_peer_test>(argc, argv); }

#include "window_peer_test.moc"
