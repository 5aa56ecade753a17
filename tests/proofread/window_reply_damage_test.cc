// The proofreader's window against a peer whose replies are damaged, in
// the first load, in a Refresh and in a commit's catch-up: the user gets
// the error box, nothing crashes, the model keeps what the job applied in
// its steps before the damage (nothing of the failed batch), the history
// names just that, the model is free again, and a Refresh answered well
// brings the session up to the repository, after which it commits again.
#include "peer-window.hh"

#include <QAction>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fix/graph/commit-stream-loader.hh"
#include "load-testing.hh"
#include "proofread/priv-submit.hh"
#include "proofread/walk.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"

using namespace peer_window;
using tulk::proofread::Window;
using SubmitRes = Window::PRIV::SubmitRes;

namespace {

std::string joined(const std::vector<std::string>& records, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < records.size(); ++i) out += records[i];
  return out;
}

std::string note_record(std::uint32_t id, tulk::node_id n, const std::string& text) {
  std::stringbuf sb;
  tulk::delta_traits<tulk::add_prop_>::save({{n, 0}, {}, text}, sb);
  return record({id, "bob", 0, 100, tulk::delta_type::add_prop_}, std::move(sb).str());
}

// Commits 5 and 6 of others on the snapshot's edge 1-2-3.
std::vector<std::string> notes() { return {note_record(5, 1, "note=a"), note_record(6, 2, "note=b")}; }

// Generated commits from commit 0, until they hold at least `bytes`.
std::vector<std::string> generated(std::size_t bytes) {
  tulk_test::repo_generator gen(9, {.ends_on_own_nodes = false});
  std::vector<std::string> out;
  for (std::size_t size = 0; size < bytes; size += out.back().size()) {
    const auto c = gen.next();
    out.push_back(record(c.info, c.delta));
  }
  return out;
}

std::string garbage(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + 0x5b) & 0xff);
  return s;
}

enum class job { first_load, refresh, commit };

// The history after the failure: what the job applied in its steps before
// the damage; SOME: more than the job started with, less than it asked for.
constexpr std::uint32_t SOME = ~0u;

struct damage_row {
  const char* name;
  job where;
  // What the repository holds beyond the snapshot of commits 0 to 4, or
  // from commit 0 on for the first load, which finds no snapshot.
  std::vector<std::string> records;
  const char* damaged_tag;  // the request whose reply fails the job
  scripted_reply damaged;
  const char* box;  // the box's informative text
  std::uint32_t held;
  bool goes_on = true;  // false: the connection is gone
};

scripted_reply commits_reply(std::string bytes) { return scripted_reply::with_stream("OK", std::move(bytes)); }

const std::vector<damage_row>& rows() {
  static const std::vector<damage_row> table = [] {
    const auto two = notes();
    const std::string both = joined(two);
    const auto few = generated(400);
    const std::string all_few = joined(few);
    // Above 1 MiB the load applies in steps of a quarter; the cut comes in
    // the last one.
    const auto many = generated(1'500'000);
    const std::string all_many = joined(many);
    const std::string refused = two[0] + note_record(6, 99, "note=b");  // a note on a missing node
    const std::string wrong_id = two[0] + note_record(9, 2, "note=b");
    const std::vector<std::string> state_x = {note_record(5, 1, "note=a"), note_record(6, 1, "state=x")};
    const char* E = "load commit error";
    const char* E2 = "load commit error2";
    const char* C = "GET.COMMITS";
    return std::vector<damage_row>{
        {"first load: cut in a delta", job::first_load, few, C, commits_reply(all_few.substr(0, all_few.size() - 2)),
         E, 0},
        {"first load: garbage records", job::first_load, few, C, commits_reply(all_few.substr(0, 30) + garbage(200)),
         E, 0},
        {"first load: a record with a wrong id", job::first_load, few, C,
         commits_reply(few[0] + few[1] + joined(few, 3)), E2, 0},
        {"first load: cut after three steps", job::first_load, many, C,
         commits_reply(all_many.substr(0, all_many.size() * 9 / 10)), E, SOME},
        {"first load: a snapshot that does not load", job::first_load, few, "GET.MODEL",
         scripted_reply::with_stream("OK", garbage(500)), E, 0},
        {"first load: the connection dropped", job::first_load, few, C, scripted_reply::drop(), E, 0, false},
        {"refresh: cut in a header", job::refresh, two, C, commits_reply(two[0] + two[1].substr(0, 4)), E, 5},
        {"refresh: garbage after a record", job::refresh, two, C, commits_reply(two[0] + garbage(48)), E, 5},
        {"refresh: a record with a wrong id", job::refresh, two, C, commits_reply(wrong_id), E2, 5},
        {"refresh: a note the model refuses", job::refresh, two, C, commits_reply(refused), E2, 5},
        {"refresh: SELECT refused", job::refresh, two, "SELECT", scripted_reply::header("NO Not now."), E, 5},
        {"refresh: the connection dropped", job::refresh, two, C, scripted_reply::drop(), E, 5, false},
        {"commit: catch-up cut in a delta", job::commit, two, C, commits_reply(both.substr(0, both.size() - 3)), E,
         5},
        {"commit: catch-up garbage", job::commit, two, C, commits_reply(garbage(300)), E, 5},
        {"commit: catch-up with a wrong id", job::commit, two, C, commits_reply(wrong_id), "err load", 5},
        {"commit: catch-up the model refuses", job::commit, two, C, commits_reply(refused), "err load", 5},
        {"commit: catch-up refused by the server", job::commit, two, C, scripted_reply::header("ERR boom"), E, 5},
        {"commit: the own change no longer fits", job::commit, state_x, C, commits_reply(joined(state_x)),
         "err load2", 7},
        {"commit: the connection dropped in the catch-up", job::commit, two, C, scripted_reply::drop(), E, 5, false},
    };
  }();
  return table;
}

// The committed model of the first k records over the snapshot (if any),
// as what it means (a step-wise load numbers and turns edges its own way).
load_testing::picture model_of(bool with_snapshot, const std::vector<std::string>& records, std::size_t k) {
  tulk::edge_model m;
  tulk::commit_history h;
  if (with_snapshot) {
    tulk::edge_model::loader ld(m);
    std::stringbuf sb(snapshot(5, true));
    if (ld.init(sb) != 5) qFatal("the snapshot does not load");
    h.body_count(5);
  }
  const std::uint32_t first = with_snapshot ? 5 : 0;
  std::vector<std::string> head(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(k));
  tulk::commit_stream_loader ld(m, tulk_test::file_of(joined(head)), h, first + k);
  auto s = tulk::commit_stream_loader::status::more;
  while (s == tulk::commit_stream_loader::status::more) s = ld.stage_batch();
  if (s != tulk::commit_stream_loader::status::done) qFatal("the reference records do not load");
  {
    tulk::edge_model::updater u(m);
    if (!u.apply()) qFatal("the reference records do not apply");
  }
  return load_testing::picture_of(m);
}

// A terminal without an end state, to commit End on.
tulk::node_id open_terminal(Window& w) {
  auto r = w.priv()._model.lock_read();
  for (const auto& [id, v] : r._vertices)
    if (v.edges.size() == 1 && !r._props.contains(tulk::prop_id{id, "state"})) return id;
  return 0;
}

// A command started by hand, its result noted before its finishing step.
struct outcome {
  bool started = false;
  std::optional<Window::PRIV::submit_pair> result;
  bool done = false;
};

void start_end(Window& w, tulk::node_id n, outcome& o) {
  Window::PRIV& p = w.priv();
  {
    auto r = p._model.lock_read();
    p.jumpToPosition(tulk::proofread::node_position(n, r), r);
  }
  tulk::future<Window::PRIV::submit_pair> f = p.start_terminal();
  o.started = f.valid();
  if (!o.started) {
    o.done = true;
    return;
  }
  std::move(f).async_wait(tulk::Application::instance()->get_executor(),
                          [&o, s = p.shared_from_this()](tulk::likely<Window::PRIV::submit_pair>&& r) {
                            if (r.has_value()) o.result = r.value();
                            s->finish_terminal(std::move(r));
                            o.done = true;
                          });
}

// The visible critical box as "text|informative text", which is then put
// away without its finish (that would end the window).
std::optional<QString> take_critical_box() {
  QMessageBox* box = shown_box(QStringLiteral("Critical Error"));
  if (!box) return std::nullopt;
  const QString seen = box->text() + "|" + box->informativeText();
  box->hide();
  box->deleteLater();
  return seen;
}

std::string describe(const load_testing::picture& p) {
  return std::to_string(p.nodes.size()) + " nodes, " + std::to_string(p.links.size()) + " links, " +
         std::to_string(p.props.size()) + " props";
}

bool free_model(const QPointer<Window>& w) { return w && w->priv()._prelock_model.load() == 0; }

}  // namespace

class window_reply_damage_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void a_damaged_reply_fails_the_job_whole_data() {
    QTest::addColumn<int>("row");
    for (std::size_t i = 0; i < rows().size(); ++i) QTest::newRow(rows()[i].name) << static_cast<int>(i);
  }
  void a_damaged_reply_fails_the_job_whole() {
    QFETCH(int, row);
    const damage_row& r = rows()[static_cast<std::size_t>(row)];
    const bool with_snapshot = r.where != job::first_load;
    const std::uint32_t first = with_snapshot ? 5 : 0;
    const auto latest = static_cast<std::uint32_t>(first + r.records.size());
    // Tier 1: the raised rule lets End through on any node.
    const auto select = [](std::uint32_t n) { return "OK 1:1:" + std::to_string(n) + "::a repository"; };
    const std::string tag = r.damaged_tag;

    peer_thread peer;
    if (r.where == job::first_load) {
      peer.add_first_load(select(latest), tag == "GET.MODEL" ? r.damaged : scripted_reply::header("NO Not found."),
                          "OK 2:Ann Example", kCatalog);
      if (tag == "GET.COMMITS") peer.add("GET.COMMITS", r.damaged);
    } else {
      // The snapshot holds commits 0 to 4: the first load asks for none.
      peer.add_first_load(select(5), scripted_reply::with_stream("OK", snapshot(5, true)), "OK 2:Ann Example",
                          kCatalog);
    }
    QPointer<Window> w;
    std::optional<QString> box;
    bool late_box = false;
    outcome damaged_commit, good_commit;
    std::uint32_t held = 0, tail = 1, committed = 0;
    load_testing::picture seen, seen_after;
    tulk::node_id terminal = 0;
    script sc;
    if (r.where != job::first_load) {
      sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); }, [&] {
        peer.add(tag, r.damaged);
        if (r.where == job::refresh) {
          if (tag != "SELECT") peer.add("SELECT", scripted_reply::header(select(latest)));
          w->priv()._ui.view_refresh->trigger();
        } else {
          // Commits 5 and 6 came meanwhile; the own one is 7.
          peer.add("COMMIT", scripted_reply::header("OK 100:7:7"));
          start_end(*w, 1, damaged_commit);
        }
      });
    }
    sc.then("the job failed and freed the model",
            [&] {
              return w && shown_box(QStringLiteral("Critical Error")) && free_model(w) &&
                     (r.where != job::commit || damaged_commit.done);
            },
            [&] {
              box = take_critical_box();
              held = w->priv()._hist.body_count();
              tail = w->priv()._hist.tail_tip();
              seen = load_testing::picture_of(w->priv()._model);
            });
    if (r.goes_on) {
      sc.then("a good Refresh", [] { return true; },
              [&] {
                peer.add("SELECT", scripted_reply::header(select(latest)));
                peer.add("GET.COMMITS", commits_reply(joined(r.records, held - first)));
                w->priv()._ui.view_refresh->trigger();
              })
          .then("refreshed", [&] { return !w || (free_model(w) && w->priv()._hist.body_count() == latest); },
                [&] {
                  if (!w) return;
                  seen_after = load_testing::picture_of(w->priv()._model);
                  terminal = open_terminal(*w);
                  peer.add("COMMIT", scripted_reply::header("OK 100:" + std::to_string(latest) + ":0"));
                  start_end(*w, terminal, good_commit);
                })
          .then("committed", [&] { return !w || (good_commit.done && free_model(w)); },
                [&] { committed = w ? w->priv()._hist.body_count() : 0; });
    }
    sc.then("a moment for a late box", [t = std::make_shared<QElapsedTimer>()] {
      if (!t->isValid()) t->start();
      return t->elapsed() > 200;
    }, [&] {
      late_box = any_box_shown();
      tulk::Application::request_quit();
    });
    w = open_window(peer.port(), "damage");
    sc.run(60000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(box.has_value());
    QCOMPARE(*box, QStringLiteral("Error|") + r.box);
    // The model holds what the job applied in its steps, nothing of the
    // failed batch, and the history names just that.
    QCOMPARE(tail, 0u);
    if (r.held == SOME) {
      QVERIFY2(held > first && held < latest, "the steps before the damage stay applied");
    } else {
      QCOMPARE(held, r.held);
    }
    QVERIFY2(seen == model_of(with_snapshot, r.records, held - first), describe(seen).c_str());
    if (!r.goes_on) return;
    // The rest was asked for and loaded; the session commits again.
    QVERIFY(!late_box);
    QVERIFY2(seen_after == model_of(with_snapshot, r.records, r.records.size()), describe(seen_after).c_str());
    QCOMPARE(peer.lines_of("GET.COMMITS").back(), "GET.COMMITS " + std::to_string(latest));
    QVERIFY(terminal != 0);
    QVERIFY(good_commit.result.has_value());
    QCOMPARE(static_cast<int>(good_commit.result->first), static_cast<int>(SubmitRes::Accepted));
    QCOMPARE(peer.lines_of("COMMIT").back(), "COMMIT 1026:" + std::to_string(latest) + ":0");
    QCOMPARE(committed, latest + 1);
  }

  // A commit's fiber that fails before it sends anything (here its body
  // throws; at the end of the program the fiber may be dropped unrun)
  // leaves the history as the commit before it left it.
  void a_fiber_failing_before_its_commit_keeps_the_history() {
    peer_thread peer;
    peer.add_first_load("OK 1:1:5::a repository", scripted_reply::with_stream("OK", snapshot(5, true)),
                        "OK 2:Ann Example", kCatalog);
    peer.add("COMMIT", scripted_reply::header("OK 100:5:0"));
    QPointer<Window> w = open_window(peer.port(), "unsent");
    outcome accepted;
    bool failed_done = false;
    std::optional<QString> box;
    std::uint32_t held = 0;
    script sc;
    sc.then("loaded", [&] { return settled(w, 5) || any_box_shown(); }, [&] { start_end(*w, 1, accepted); })
        .then("accepted", [&] { return accepted.done && free_model(w); },
              [&] {
                Window::PRIV& p = w->priv();
                p._prelock_model.store(-1);
                auto f = p.spawn_commit([](Window::PRIV&, tulk::fiber_ctx&) -> Window::PRIV::submit_pair {
                  throw std::runtime_error("no delta");
                });
                std::move(f).async_wait(tulk::Application::instance()->get_executor(),
                                        [&, s = p.shared_from_this()](tulk::likely<Window::PRIV::submit_pair>&& r) {
                                          s->finish_terminal(std::move(r));
                                          failed_done = true;
                                        });
              })
        .then("failed", [&] { return failed_done && free_model(w); },
              [&] {
                box = take_critical_box();
                held = w->priv()._hist.body_count();
                tulk::Application::request_quit();
              });
    sc.run(60000);
    QVERIFY2(sc.finished(), sc.waiting_for().constData());
    QVERIFY(accepted.result.has_value());
    QCOMPARE(static_cast<int>(accepted.result->first), static_cast<int>(SubmitRes::Accepted));
    QCOMPARE(box.value_or("none"), QStringLiteral("Error|load commit error"));
    QCOMPARE(held, 6u);  // the own commit 5 stays held, as the model holds it
    QCOMPARE(static_cast<int>(peer.lines_of("COMMIT").size()), 1);
  }
};

int main(int argc, char** argv) { return peer_window::run_window_test<window_reply_damage_test>(argc, argv); }

#include "window_reply_damage_test.moc"
