// The proofreader's commits against the scripted protocol peer: the
// reply table of one submission (accepted, accepted past a gap, RETRY, NO,
// ERR, an own change that no longer fits), and what End, Delete, Examined
// and the annotations send on a three-node edge 1-2-3.
#include "peer-window.hh"

#include <QAction>
#include <QDialog>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "proofread/canvas.hh"
#include "corelib/delta-body.hh"
#include "fix/annotation-deltas.hh"
#include "fix/fix-pos.hh"
#include "proofread/walk.hh"
#include "testutil/mem-file-text.hh"

using namespace peer_window;
using tulk::proofread::Window;
using SubmitRes = Window::PRIV::SubmitRes;

namespace {

// One commit as GET.COMMITS streams it, the header followed by the delta's body. It is written by
// bob while the window logs in as ann, so it arrives as another user's change.
std::string prop_record(std::uint32_t id, tulk::node_id n, const std::string& text) {
  std::stringbuf sb;
  tulk::delta_traits<tulk::add_prop_>::save({{n, 0}, {}, text}, sb);
  return record({id, "bob", 0, 100, tulk::delta_type::add_prop_}, std::move(sb).str());
}

// The current position on node n (a vertex or an inner node), the target
// on node t (0: none).
void place(Window& w, tulk::node_id n, tulk::node_id t) {
  // Needs a loaded model that holds n and t, since node_position throws for an unknown node. One
  // read lock covers both calls, so both positions come from the same state of the model. With t =
  // 0 an empty position is passed as the target.
  Window::PRIV& p = w.priv();
  auto r = p._model.lock_read();
  p.jumpToPosition(tulk::proofread::node_position(n, r), r);
  p.target_changed(t ? tulk::proofread::node_position(t, r) : tulk::fix::Position{}, r);
}

// Tells a missing property (nullopt) from one with an empty value. The text is copied out while
// the read lock is still held.
std::optional<std::string> prop_of(Window& w, tulk::node_id n, const std::string& key) {
  auto r = w.priv()._model.lock_read();
  const auto it = r._props.find(tulk::prop_id{n, key});
  if (it == r._props.end()) return std::nullopt;
  return std::string(it->second);
}

// A command started by hand, its result noted before its finishing step.
struct outcome {
  // Stays false when the command returned an invalid future, which means it had nothing to submit.
  bool started = false;
  // Stays empty when the future ended without a value.
  std::optional<Window::PRIV::submit_pair> result;
  bool done = false;
};

// Starts a command and follows it to its end. With an invalid future, done is set at once and
// finish is not called. Otherwise the continuation runs on the application's executor, so the
// event loop must be running. It holds o by reference, so o has to outlive the wait, while the
// shared pointer keeps the window's state alive until then.
template <class Start, class Finish>
void run_command(Window& w, outcome& o, Start&& start, Finish&& finish) {
  Window::PRIV& p = w.priv();
  tulk::future<Window::PRIV::submit_pair> f = start(p);
  o.started = f.valid();
  if (!o.started) {
    o.done = true;
    return;
  }
  std::move(f).async_wait(tulk::Application::instance()->get_executor(),
                          [&o, s = p.shared_from_this(), finish](tulk::likely<Window::PRIV::submit_pair>&& r) {
                            // Copied before the next line moves r into the finishing step. done is
                            // set last, so a script step waiting for it sees the finished state.
                            if (r.has_value()) o.result = r.value();
                            finish(*s, std::move(r));
                            o.done = true;
                          });
}

// The pointer becomes null once the window has deleted itself, so this is false then and does not
// touch it.
bool idle(const QPointer<Window>& w) { return w && w->priv()._prelock_model.load() == 0; }

// The body a delta is sent as.
template <class T>
std::string body_of(tulk::delta<T> d) {
  // Expected bodies go through encode_delta as well, so the tests compare whole messages without
  // spelling out bytes.
  return tulk_test::text_of(tulk::encode_delta(d));
}

tulk::node_attr pt(double x) { return tulk::node_attr(x, 1, 1, 1, 3); }

// Two structures: 1-2-3, raised by the "raise" on 2, which also carries an
// error marked fixed; 4-5-6-7 without marks.
std::string two_structures() {
  tulk::model_state st;
  // Has to agree with the count given to repository() and settled(); it comes back as the 5 in the
  // expected COMMIT lines.
  st.commit_num = 5;
  st.edges.push_back({{1, 2, 3}, {pt(1), pt(2), pt(3)}});
  st.edges.push_back({{4, 5, 6, 7}, {pt(11), pt(12), pt(13), pt(14)}});
  st.props = {{2, "error=fixed"}, {2, "raise"}};
  std::stringbuf sb;
  st.save(sb);
  return std::move(sb).str();
}

// A target in free space.
tulk::fix::Position off_graph() {
  // No graph position is set, only coordinates and flags, so the target names neither a node nor
  // an edge.
  tulk::fix::Position off;
  off.x = off.y = off.z = 50;
  off.flags = 1;
  return off;
}

using start_fn = std::function<tulk::future<Window::PRIV::submit_pair>(Window::PRIV&)>;

// One row: the user's tier, where the window stands, the command to start, and the COMMIT expected
// from it. kind is the first number of the COMMIT line, for example 1026 for an added property and
// 1030 for examined nodes.
struct command_case {
  const char* name;
  int tier;
  tulk::node_id cur, tgt;  // tgt 0: none; tgt 99: off the graph at x = 50
  // Put on the canvas in this order when not empty; an Examined then goes by it instead of the
  // stretch to the target.
  std::vector<tulk::node_id> selection;
  start_fn start;
  std::string kind;  // "" when nothing is sent
  std::string body;
  tulk::node_id cur_after = 0;  // where the current position ends (0: not checked)
};

// Turns a position back into a node id, so the tests can compare where the window stands by node.
tulk::node_id node_of(Window& w, const tulk::fix::Position& p) {
  auto r = w.priv()._model.lock_read();
  return tulk::fix::node_at(p, r);
}

// Null while the dialog is not up, which lets the script use it as a step's condition.
QDialog* shown_dialog(const QString& title) {
  for (QWidget* tw : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(tw); d && d->isVisible() && d->windowTitle() == title) return d;
  return nullptr;
}

}  // namespace

// Each run of a test body has its own peer and window, so queued replies and commits do not carry
// over. The script's steps only note values in locals, and the checks follow sc.run(): a failing
// QVERIFY returns just from the function it stands in, which inside a step would be the lambda.
class window_commit_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void one_submission_by_reply_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("missing_commit");  // GET.COMMITS brings commit 5: "state=x" on node 1
    // The SubmitRes as a number; in these rows 1 is accepted, 2 is RETRY and 0 is any other
    // failure.
    QTest::addColumn<int>("res");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("box");  // title|text|informative text
    // The history's body count afterwards; it starts at 5.
    QTest::addColumn<int>("body");
    QTest::addColumn<int>("tip");
    QTest::addColumn<QString>("state");  // node 1's "state" afterwards
    const QString failed = QStringLiteral(
        "Error|Commit failed|Probably other modifications invalidated this one.\nRetry or proofread at another place.");
    // The reply's second number is the new commit's id. Bodies 0 to 4 are held, so id 5 is the
    // next one and the count becomes 6 without a separate tip.
    QTest::newRow("OK, the id equal to the body count") << "OK 100:5:0" << false << 1 << "" << "" << 6 << 0 << "end";
    // Id 7 leaves 5 and 6 missing, so the body count stays at 5 and 7 is kept as the tip. The
    // change itself is in the model already.
    QTest::newRow("OK past a gap: the id becomes the tip") << "OK 100:7:0" << false << 1 << "" << "" << 5 << 7 << "end";
    // "-" stands for no state property at all: a refused change must leave no trace on node 1.
    QTest::newRow("RETRY") << "RETRY 5" << false << 2 << "" << failed << 5 << 0 << "-";
    QTest::newRow("NO") << "NO 5" << false << 0 << "" << failed << 5 << 0 << "-";
    QTest::newRow("ERR") << "ERR boom" << false << 0 << "server failure: boom"
                         << "Critical Error|Error|server failure: boom" << 5 << 0 << "-";
    // Id 6 makes the window fetch commit 5 first, which sets "state=x" on node 1. The own
    // "state=end" can then no longer be added, so the count of 6 includes only the fetched commit
    // and the state stays "x".
    QTest::newRow("the own change no longer fits") << "OK 100:6:6" << true << 0 << "err load2"
                                                   << "Critical Error|Error|err load2" << 6 << 0 << "x";
  }
  void one_submission_by_reply() {
    QFETCH(QString, reply);
    QFETCH(bool, missing_commit);
    QFETCH(int, res);
    QFETCH(QString, message);
    QFETCH(QString, box);
    QFETCH(int, body);
    QFETCH(int, tip);
    QFETCH(QString, state);
    peer_thread peer;
    // The snapshot holds the 5 commits: the load asks for none.
    peer.repository(5, scripted_reply::with_stream("OK", snapshot(5, true)),
                    missing_commit ? prop_record(5, 1, "state=x") : "");
    peer.add("COMMIT", scripted_reply::header(reply.toStdString()));
    QPointer<Window> w = open_window(peer.port(), "reply");
    outcome o;
    QString shown;
    std::string got_state = "-";
    int got_body = -1, got_tip = -1;
    script sc;
    // A box ends the wait too, so a failed load does not have to run into the time limit.
    sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); },
            [&] {
              place(*w, 1, 0);
              run_command(*w, o, [](Window::PRIV& p) { return p.start_terminal(); },
                          [](Window::PRIV& p, auto&& r) { p.finish_terminal(std::move(r)); });
            })
        .then("finished", [&] { return o.done && idle(w); },
              [&] {
                // A staging that failed leaves the model unappliable too:
                // the box named is one of those shown.
                for (QWidget* tw : QApplication::topLevelWidgets())
                  if (auto* b = qobject_cast<QMessageBox*>(tw); b && b->isVisible()) {
                    const QString t = b->windowTitle() + "|" + b->text() + "|" + b->informativeText();
                    // Keeps the first box found unless another one matches the expected text
                    // exactly. A box where none is expected therefore fails the comparison, and
                    // its text is in the message.
                    if (shown.isEmpty() || t == box) shown = t;
                  }
                // The window's state has to be read before the quit, which takes the window along.
                got_state = prop_of(*w, 1, "state").value_or("-");
                got_body = static_cast<int>(w->priv()._hist.body_count());
                got_tip = static_cast<int>(w->priv()._hist.tail_tip());
                tulk::Application::request_quit();
              });
    sc.run(60000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(o.started);
    QVERIFY(o.result.has_value());
    QCOMPARE(static_cast<int>(o.result->first), res);
    QCOMPARE(QString::fromStdString(o.result->second), message);
    QCOMPARE(shown, box);
    QCOMPARE(got_state, state.toStdString());
    const auto commits = peer.lines_of("COMMIT");
    // The same single line for every reply: the window does not send the change again by itself,
    // not even after RETRY. The 5 is the body count before the commit.
    QCOMPARE(commits, std::vector<std::string>{"COMMIT 1026:5:0"});
    // The snapshot already covers the load, so the one request is for the missing commit. The
    // accepted id past a gap does not fetch anything here.
    QCOMPARE(static_cast<int>(peer.lines_of("GET.COMMITS").size()), missing_commit ? 1 : 0);
    QCOMPARE(got_body, body);
    QCOMPARE(got_tip, tip);
  }

  // What each command sends on two structures, one of them raised, by
  // tier: the COMMIT's kind and body, or nothing.
  void what_the_commands_send() {
    using namespace tulk;
    using P = Window::PRIV;
    const start_fn end = [](P& p) { return p.start_terminal(); };
    const start_fn del = [](P& p) { return p.start_delete(); };
    const start_fn exam = [](P& p) { return p.start_examine(); };
    const start_fn create = [](P& p) { return p.start_neuron_create({}); };
    const start_fn report = [](P& p) { return p.start_report_error(static_cast<unsigned>(p._tier2) < 3 ? "deferred" : ""); };
    // An empty state is Unconfirmed and gives a delta of the bare key "error", without a value.
    const auto resolve = [](std::string st) { return start_fn([st](P& p) { return p.start_resolve_error(st); }); };
    // mutable because the captured text is moved into the call. Each row's function is therefore
    // good for one call; a second one would pass on a moved-from string.
    const auto end_as = [](std::string t) { return start_fn([t](P& p) mutable { return p.start_end_as(std::move(t)); }); };
    // Tier 1 may work on both structures, whereas at tier 2 End, Delete and Examined send nothing
    // for the unraised 4-5-6-7. That is why the selection {5, 2, 1} is sent as {2, 1}, in the
    // order selected. A stretch runs from the current node to the target, so from 6 to 4 it is {6,
    // 5, 4} and the window ends on 4. Report and Resolve act on the target, not on the current
    // node: with 1 and 3 the error goes to 3. Resolving to "fixed", which node 2 already has,
    // sends nothing.
    const std::vector<command_case> cases = {
        {"End on an open terminal", 1, 1, 0, {}, end, "1026", body_of(delta<add_prop_>{{1, 0}, {}, "state=end"}), 1},
        {"End on an inner node moves on", 1, 2, 0, {}, end, "", "", 0},
        {"End on an unraised terminal, tier 2: nothing at all", 2, 4, 0, {}, end, "", "", 4},
        {"End on a raised terminal, tier 2", 2, 3, 0, {}, end, "1026", body_of(delta<add_prop_>{{3, 0}, {}, "state=end"}), 3},
        {"End as with an empty text", 1, 7, 0, {}, end_as(""), "1026", body_of(delta<add_prop_>{{7, 0}, {}, "state="}), 7},
        {"End as Tangle", 1, 7, 0, {}, end_as("Tangle"), "1026", body_of(delta<add_prop_>{{7, 0}, {}, "state=Tangle"}), 7},
        {"Delete from a terminal to an inner node", 1, 4, 6, {}, del, "1029",
         body_of(delta<del_patch_>{{}, {4, 4, 5, 6}}), 0},
        {"Delete of an unraised edge, tier 2", 2, 4, 6, {}, del, "", "", 0},
        {"Delete with both ends on one index", 1, 5, 5, {}, del, "", "", 0},
        {"Examined of a stretch, in walking order", 1, 6, 4, {}, exam, "1030", body_of(delta<proofread_>{{6, 5, 4}}), 4},
        {"Examined of an unraised stretch, tier 2: on to the target", 2, 4, 6, {}, exam, "", "", 6},
        {"Examined of a selection: the raised rule for each node", 2, 1, 0, {5, 2, 1}, exam, "1030",
         body_of(delta<proofread_>{{2, 1}}), 1},
        {"Create neuron off the graph", 1, 1, 99, {}, create, "1026",
         body_of(fix::target_prop_delta(0, off_graph(), "root")), 0},
        {"Create neuron off the graph, tier 2 with raised marks", 2, 1, 99, {}, create, "", "", 0},
        {"Report error, tier 2: deferred", 2, 1, 1, {}, report, "1026", body_of(delta<add_prop_>{{1, 0}, {}, "error=deferred"}), 0},
        {"Report error, tier 3", 3, 1, 3, {}, report, "1026", body_of(delta<add_prop_>{{3, 0}, {}, "error"}), 0},
        {"Report error where one is", 1, 1, 2, {}, report, "", "", 0},
        {"Resolve as Unconfirmed", 1, 1, 2, {}, resolve(""), "1027", body_of(delta<chg_prop_>{2, "error"}), 0},
        {"Resolve to the state it has", 1, 1, 2, {}, resolve("fixed"), "", "", 0},
        {"Resolve where no error is", 1, 1, 3, {}, resolve("invalid"), "", "", 0},
    };
    for (const command_case& c : cases) {
      peer_thread peer;
      peer.repository(5, scripted_reply::with_stream("OK", two_structures()), "", c.tier);
      // Queued for the rows that send nothing as well, so a commit sent by mistake is answered and
      // then caught by the check of the lines.
      peer.add("COMMIT", scripted_reply::header("OK 100:5:0"));
      QPointer<Window> w = open_window(peer.port(), "cmds");
      outcome o;
      bool box = false;
      node_id cur_after = 0;
      script sc;
      sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); },
              [&] {
                // 99 is only a marker and not a node of the model; looking it up would throw. The
                // target is first left empty and then set by hand below.
                place(*w, c.cur, c.tgt == 99 ? node_id{0} : c.tgt);
                P& p = w->priv();
                if (c.tgt == 99) {
                  auto r = p._model.lock_read();
                  p.target_changed(off_graph(), r);
                }
                if (!c.selection.empty()) {
                  proofread::Canvas::selection sel;
                  auto r = p._model.lock_read();
                  for (node_id n : c.selection) sel.emplace_back(n, proofread::node_position(n, r).point());
                  p._ui.canvas->set_selection(std::move(sel));
                }
                // One finishing step serves all rows, since they check what was sent and where the
                // window stands, not what each command's own finishing does.
                run_command(*w, o, c.start, [](P& s, auto&& r) { s.finish_annotation(std::move(r)); });
              })
          .then("finished", [&] { return o.done && idle(w); },
                [&] {
                  box = any_box_shown();
                  cur_after = node_of(*w, w->priv()._cur_pos);
                  Application::request_quit();
                });
      sc.run(60000);
      QVERIFY2(sc.finished(), c.name);
      QVERIFY2(!box, c.name);
      const auto bodies = peer.bodies_of("COMMIT");
      const auto lines = peer.lines_of("COMMIT");
      // Nothing sent means no COMMIT line reached the peer, whether or not the command returned a
      // valid future.
      if (c.kind.empty()) {
        QVERIFY2(lines.empty(), c.name);
      } else {
        QCOMPARE(lines, std::vector<std::string>{"COMMIT " + c.kind + ":5:0"});
        QVERIFY2(bodies.size() == 1 && bodies[0] == c.body, c.name);
      }
      if (c.cur_after != 0) QVERIFY2(cur_after == c.cur_after, c.name);
      // Either neighbour of node 2 would do, so the row only demands that the position left it.
      // The row is found by its name, and renaming it there alone would silently drop this check.
      if (std::string(c.name) == "End on an inner node moves on") QVERIFY2(cur_after != 2, c.name);
    }
  }

  // The two dialogs as the user answers them: End as after picking
  // "Tangle" and Enter; Resolve error with "Unconfirmed" and OK, then
  // cancelled, then accepted without a current row.
  void the_dialogs_answered() {
    using namespace tulk;
    peer_thread peer;
    peer.repository(5, scripted_reply::with_stream("OK", two_structures()), "", 1);
    peer.add("COMMIT", scripted_reply::header("OK 100:5:0"));
    // The replies are used in order. Each id equals the body count at that moment, so the count
    // goes from 5 to 6 and then 7, which the steps below wait for.
    peer.add("COMMIT", scripted_reply::header("OK 101:6:0"));
    QPointer<Window> w = open_window(peer.port(), "dialogs");
    bool box = false;
    script sc;
    sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); },
            [&] {
              // One placement serves both dialogs: End as works on the current node 7, and Resolve
              // error on the target 2, which carries "error=fixed".
              place(*w, 7, 2);
              w->priv()._ui.tracing_end_as->trigger();
            })
        .then("the node state dialog", [] { return shown_dialog("Node State") != nullptr; },
              [] {
                auto* list = shown_dialog("Node State")->findChild<QListWidget*>("listWidget");
                // Rows are chosen by position, so this depends on the order of the dialog's list;
                // the COMMIT body checked at the end shows that row 1 was Tangle.
                list->setCurrentRow(1);
                list->setFocus();
                QTest::keyClick(list, Qt::Key_Return);
              })
        .then("ended as Tangle", [&] { return idle(w) && w->priv()._hist.body_count() == 6; },
              [&] { w->priv()._ui.resolve_error->trigger(); })
        .then("the error state dialog", [] { return shown_dialog("Change error state") != nullptr; },
              [] {
                QDialog* d = shown_dialog("Change error state");
                d->findChild<QListWidget*>()->setCurrentRow(0);
                d->accept();
              })
        .then("resolved", [&] { return idle(w) && w->priv()._hist.body_count() == 7; },
              [&] { w->priv()._ui.resolve_error->trigger(); })
        .then("the dialog again", [] { return shown_dialog("Change error state") != nullptr; },
              [] { shown_dialog("Change error state")->reject(); })
        .then("and once more", [&] {
                // The condition does the step's work itself: it waits for the cancelled dialog to
                // go, then opens a new one and returns true. It triggers only once, because a
                // condition that holds moves the script on. Without the wait, the next step could
                // find the old dialog.
                if (shown_dialog("Change error state")) return false;
                w->priv()._ui.resolve_error->trigger();
                return true;
              }, [] {})
        .then("without a current row", [] { return shown_dialog("Change error state") != nullptr; },
              [] {
                QDialog* d = shown_dialog("Change error state");
                // Row -1 clears the current row, so the dialog is accepted with nothing chosen.
                d->findChild<QListWidget*>()->setCurrentRow(-1);
                d->accept();
              })
        .then("a moment for a late commit", [t = std::make_shared<QElapsedTimer>()] {
          // The clock starts at the first check of this condition, not when the script is built.
          // It is shared because the lambda is not mutable but has to start it.
          if (!t->isValid()) t->start();
          return t->elapsed() > 300;
        }, quit_noting(box));
    sc.run(60000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(!box);
    // Exactly two commits: neither the cancelled dialog nor the one accepted without a row sent
    // anything.
    QCOMPARE(peer.lines_of("COMMIT"), (std::vector<std::string>{"COMMIT 1026:5:0", "COMMIT 1027:6:0"}));
    const auto bodies = peer.bodies_of("COMMIT");
    QVERIFY(bodies.size() == 2);
    QVERIFY(bodies[0] == body_of(delta<add_prop_>{{7, 0}, {}, "state=Tangle"}));
    QVERIFY(bodies[1] == body_of(delta<chg_prop_>{2, "error"}));
  }

  // What Examined of a selection leaves by reply: the selection goes with
  // an accepted commit, the shown path with any but RETRY.
  void examined_finishing_by_reply_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("path");
    // Before the reply there are 2 selected nodes and 3 path points, so 0 means cleared and 2 or 3
    // means kept. RETRY keeps both, while NO drops only the path.
    QTest::newRow("OK") << "OK 100:5:0" << 0 << 0;
    QTest::newRow("RETRY") << "RETRY 5" << 2 << 3;
    QTest::newRow("NO") << "NO 5" << 2 << 0;
  }
  void examined_finishing_by_reply() {
    using namespace tulk;
    QFETCH(QString, reply);
    QFETCH(int, selected);
    QFETCH(int, path);
    peer_thread peer;
    peer.repository(5, scripted_reply::with_stream("OK", two_structures()), "", 1);
    peer.add("COMMIT", scripted_reply::header(reply.toStdString()));
    QPointer<Window> w = open_window(peer.port(), "examined");
    outcome o;
    int got_selected = -1, got_path = -1;
    script sc;
    sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); },
            [&] {
              Window::PRIV& p = w->priv();
              // Without a target there is no stretch to examine, so the command has only the
              // selection to go by.
              place(*w, 4, 0);
              {
                // The scope gives the read lock back before the command is started.
                auto r = p._model.lock_read();
                p._ui.canvas->set_selection({{5, proofread::node_position(5, r).point()},
                                             {6, proofread::node_position(6, r).point()}});
              }
              // Set by hand, with two points that are not in the model; only the number of points
              // matters to the check.
              p._path.nodes = {pt(11), pt(20), pt(30)};
              // Uses finish_examine, unlike the table test above, because clearing the selection
              // and the path by reply is what is under test.
              run_command(*w, o, [](Window::PRIV& s) { return s.start_examine(); },
                          [](Window::PRIV& s, auto&& r) { s.finish_examine(std::move(r)); });
            })
        .then("finished", [&] { return o.done && idle(w); },
              [&] {
                got_selected = static_cast<int>(w->priv()._ui.canvas->selected_nodes().size());
                got_path = static_cast<int>(w->priv()._path.nodes.size());
                Application::request_quit();
              });
    sc.run(60000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    // The same body for all three replies, since the reply affects only what happens after
    // sending.
    QCOMPARE(peer.bodies_of("COMMIT"), std::vector<std::string>{body_of(delta<proofread_>{{5, 6}})});
    QCOMPARE(got_selected, selected);
    QCOMPARE(got_path, path);
  }
};

// The shared main sets up the cache folder and the trusted CA before it creates the application,
// an order that a plain QTEST_MAIN would not give.
int main(int argc, char** argv) { return peer_window::run_window_test<window_commit_test>(argc, argv); }

#include "window_commit_test.moc"
