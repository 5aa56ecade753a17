// The proofreader's commits against the scripted protocol peer: the
// reply table of one submission (accepted, accepted past a gap, RETRY, NO,
// ERR, an own change that no longer fits), and what End, Delete, Examined
// and the annotations send on a three-node edge 1-2-3.
#include "peer-window.hh"

#include <QListWidget>
#include <QTest>

#include <memory>
#include <optional>
#include <sstream>

#include "proofread/canvas.hh"
#include "proofread/walk.hh"

using namespace peer_window;
using tulk::proofread::Window;
using SubmitRes = Window::PRIV::SubmitRes;

namespace {

std::string prop_record(std::uint32_t id, tulk::node_id n, const std::string& text) {
  std::stringbuf sb;
  tulk::delta_traits<tulk::add_prop_>::save({{n, 0}, {}, text}, sb);
  return record({id, "bob", 0, 100, tulk::delta_type::add_prop_}, std::move(sb).str());
}

// The current position on node n (a vertex or an inner node), the target
// on node t (0: none).
void place(Window& w, tulk::node_id n, tulk::node_id t) {
  Window::PRIV& p = w.priv();
  auto r = p._model.lock_read();
  p.jumpToPosition(tulk::proofread::node_position(n, r), r);
  p.target_changed(t ? tulk::proofread::node_position(t, r) : tulk::fix::Position{}, r);
}

std::optional<std::string> prop_of(Window& w, tulk::node_id n, const std::string& key) {
  auto r = w.priv()._model.lock_read();
  const auto it = r._props.find(tulk::prop_id{n, key});
  if (it == r._props.end()) return std::nullopt;
  return std::string(it->second);
}

// A command started by hand, its result noted before its finishing step.
struct outcome {
  bool started = false;
  std::optional<Window::PRIV::submit_pair> result;
  bool done = false;
};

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
                            if (r.has_value()) o.result = r.value();
                            finish(*s, std::move(r));
                            o.done = true;
                          });
}

bool idle(const QPointer<Window>& w) { return w && w->priv()._prelock_model.load() == 0; }

}  // namespace

class window_commit_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void one_submission_by_reply_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("missing_commit");  // GET.COMMITS brings commit 5: "state=x" on node 1
    QTest::addColumn<int>("res");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("box");  // title|text|informative text
    QTest::addColumn<int>("body");
    QTest::addColumn<int>("tip");
    QTest::addColumn<QString>("state");  // node 1's "state" afterwards
    const QString failed = QStringLiteral(
        "Error|Commit failed|Probably other modifications invalidated this one.\nRetry or proofread at another place.");
    QTest::newRow("OK, the id equal to the body count") << "OK 100:5:0" << false << 1 << "" << "" << 6 << 0 << "end";
    QTest::newRow("OK past a gap: the id becomes the tip") << "OK 100:7:0" << false << 1 << "" << "" << 5 << 7 << "end";
    QTest::newRow("RETRY") << "RETRY 5" << false << 2 << "" << failed << 5 << 0 << "-";
    QTest::newRow("NO") << "NO 5" << false << 0 << "" << failed << 5 << 0 << "-";
    QTest::newRow("ERR") << "ERR boom" << false << 0 << "server failure: boom"
                         << "Critical Error|Error|server failure: boom" << 5 << 0 << "-";
    QTest::newRow("the own change no longer fits") << "OK 100:6:6" << true << 0 << "err load2"
                                                   << "Critical Error|Error|model apply error" << 6 << 0 << "x";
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
    sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); },
            [&] {
              place(*w, 1, 0);
              run_command(*w, o, [](Window::PRIV& p) { return p.start_terminal(); },
                          [](Window::PRIV& p, auto&& r) { p.finish_terminal(std::move(r)); });
            })
        .then("finished", [&] { return o.done && idle(w); },
              [&] {
                for (const char* title : {"Error", "Critical Error"})
                  if (QMessageBox* b = shown_box(title))
                    shown = QString::fromUtf8(title) + "|" + b->text() + "|" + b->informativeText();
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
    QCOMPARE(commits, std::vector<std::string>{"COMMIT 1026:5:0"});
    QCOMPARE(static_cast<int>(peer.lines_of("GET.COMMITS").size()), missing_commit ? 1 : 0);
    QCOMPARE(got_body, body);
    QCOMPARE(got_tip, tip);
  }
};

int main(int argc, char** argv) {
  tulk_gui_test::prepare_environment();
  QTemporaryDir cache_home(QDir::tempPath() + QStringLiteral("/tulk-cache-test-XXXXXX"));
  ::setenv("XDG_CACHE_HOME", cache_home.path().toLocal8Bit().constData(), 1);
  tulk_test::TestCA ca;
  ca.trust();
  the_ca = &ca;
  tulk::Application::use app;
  window_commit_test tc;
  return QTest::qExec(&tc, argc, argv);
}

#include "window_commit_test.moc"
