// The commit round trip of the editor's commands against the scripted
// peer, shown with clear_end_state: the COMMIT line and body, the server's
// verdicts with what the user sees, the catch-up before the own change,
// the history's tail as the declared tip, and no snapshot dump with a tail.
#include <gtest/gtest.h>

#include <iomanip>

#include "peer-session.hh"

namespace {

using namespace fix_testing;
using tulk::fix::Position;
using tulk::edge_model;
using session_type = peer_session_type;

std::string hex(const std::string& bytes) {
  std::ostringstream os;
  for (unsigned char c : bytes) os << std::hex << std::setw(2) << std::setfill('0') << unsigned(c);
  return os.str();
}

// S4: the edge 1-2-3-4, "state=end" on 4, an open error on 2, 101 commits.
tulk::model_state s4() {
  tulk::model_state st;
  st.commit_num = 101;
  st.edges.push_back({{1, 2, 3, 4}, {point_of(1), point_of(2), point_of(3), point_of(4)}});
  st.props = {{4, "state=end"}, {2, "error"}};
  return st;
}

// Someone else's commits 101 and 102: a note on node 1, then on node 2.
std::string others_101_102() {
  auto note = [](tulk::node_id n, const char* text) {
    tulk::delta<tulk::add_prop_> d;
    d.link = {n, 0};
    d.prop = text;
    return d;
  };
  return commit_record(101, 5, note(1, "note=a")) + commit_record(102, 5, note(2, "note=b"));
}

class SessionCommit : public SessionPeer {
 protected:
  bool has_prop(tulk::node_id n, const char* key) {
    return session->model().lock_read()._props.contains(tulk::prop_id{n, key});
  }
  std::vector<std::string> commit_lines() {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with("COMMIT")) out.push_back(l);
    return out;
  }
  Position vertex(tulk::node_id n) {
    auto r = session->model().lock_read();
    return Position::at(edge_model::position::of_vertex(n), r._vertices.at(n).attr);
  }
  Position inner(tulk::node_id n) {
    auto r = session->model().lock_read();
    const auto p = r._nodes.at(n);
    return Position::at(p, r._edges.at(p.edge).points.at(p.index()));
  }
  // Runs the command and waits for its finishing step.
  void clear_end_state() {
    on_gui([&] { session->clear_end_state(); });
    ASSERT_TRUE(wait_free()) << calls();
  }
};

TEST_F(SessionCommit, ClearEndStateSendsOneDelPatchOnceAndTheStateGoes) {
  open_model(s4(), {}, [](auto& p) { p.add("COMMIT", scripted_reply::header("OK 5:101:0")); });
  ASSERT_FALSE(window->has("critical_error")) << calls();
  // The default anchors put the target on node 4.
  ASSERT_EQ(session->target().position, edge_model::position::of_vertex(4).value());
  ASSERT_TRUE(has_prop(4, "state"));
  clear_end_state();
  const auto reqs = requests();
  ASSERT_EQ(reqs.back().tag, "COMMIT");
  EXPECT_EQ(reqs.back().line, "COMMIT 1029:101:0");
  EXPECT_EQ(hex(reqs.back().body), "010405737461746500");
  EXPECT_FALSE(has_prop(4, "state"));
  EXPECT_TRUE(has_prop(2, "error"));
  EXPECT_EQ(session->history().body_count(), 102u);
  EXPECT_EQ(session->prelock_model(), 0);
  EXPECT_FALSE(window->has("critical_error")) << calls();
  // Again: the node has no state any more, so nothing is sent.
  on_gui([&] { session->clear_end_state(); });
  EXPECT_EQ(session->prelock_model(), 0);
  loops->settle();
  EXPECT_EQ(commit_lines().size(), 1u);
}

TEST_F(SessionCommit, WithoutAStateOrATargetNothingIsSent) {
  open_model(s4());
  // Node 2 carries an error but no state.
  on_gui([&] { session->set_target(inner(2)); });
  on_gui([&] { session->clear_end_state(); });
  EXPECT_EQ(session->prelock_model(), 0);
  on_gui([&] { session->set_target(Position{}); });
  EXPECT_EQ(session->state(session->_can_clear_state), 0);
  on_gui([&] { session->clear_end_state(); });
  loops->settle();
  EXPECT_TRUE(commit_lines().empty());
  EXPECT_TRUE(has_prop(4, "state"));
}

// One row per verdict: the reply, the GET.COMMITS reply it needs, and what
// follows. The catch-up commits are 101 and 102 by someone else.
struct VerdictRow {
  const char* name;
  scripted_reply reply;
  bool catch_up;       // GET.COMMITS 103 follows the COMMIT
  bool state_gone;     // the own change reached the model
  bool box;            // "Error" / "load commit error", once
  std::uint32_t body;  // the history's body count after
};

class SessionCommitVerdicts : public SessionCommit, public ::testing::WithParamInterface<VerdictRow> {};

TEST_P(SessionCommitVerdicts, TheVerdictDecidesWhatReachesTheModelAndTheUser) {
  const VerdictRow row = GetParam();
  open_model(s4(), others_101_102(), [&](auto& p) { p.add("COMMIT", row.reply); });
  ASSERT_FALSE(window->has("critical_error")) << calls();
  clear_end_state();
  std::vector<std::string> tail;
  for (const auto& l : lines())
    if (l.starts_with("COMMIT") || l.starts_with("GET.COMMITS")) tail.push_back(l);
  if (row.catch_up)
    EXPECT_EQ(tail, (std::vector<std::string>{"COMMIT 1029:101:0", "GET.COMMITS 103"}));
  else
    EXPECT_EQ(tail, (std::vector<std::string>{"COMMIT 1029:101:0"}));
  EXPECT_EQ(!has_prop(4, "state"), row.state_gone);
  EXPECT_EQ(has_prop(1, "note"), row.catch_up);
  EXPECT_EQ(has_prop(2, "note"), row.catch_up);
  EXPECT_EQ(window->count("critical_error|Error|load commit error|"), row.box ? 1u : 0u) << calls();
  EXPECT_EQ(window->count("critical_error"), row.box ? 1u : 0u) << calls();
  EXPECT_EQ(session->history().body_count(), row.body);
  EXPECT_TRUE(session->history().tail().empty());
  EXPECT_EQ(session->prelock_model(), 0);
  // Editing is enabled again; a refused change can be sent again.
  EXPECT_EQ(session->state(session->_can_edit), 1);
  if (!row.state_gone && !row.box) {
    clear_end_state();
    EXPECT_EQ(commit_lines().size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SessionCommitVerdicts,
    ::testing::Values(VerdictRow{"OkAtTheBase", scripted_reply::header("OK 5:101:0"), false, true, false, 102},
                      VerdictRow{"OkAboveTheBase", scripted_reply::header("OK 5:103:103"), true, true, false, 104},
                      VerdictRow{"No", scripted_reply::header("NO 101"), false, false, false, 101},
                      VerdictRow{"NoAboveTheBase", scripted_reply::header("NO 103"), true, false, false, 103},
                      VerdictRow{"Retry", scripted_reply::header("RETRY 103"), true, false, false, 103},
                      VerdictRow{"Err", scripted_reply::header("ERR repository busy"), false, false, true, 101},
                      VerdictRow{"Malformed", scripted_reply::header("OK 12"), false, false, true, 101},
                      VerdictRow{"Dropped", scripted_reply::drop(), false, false, true, 101}),
    [](const auto& info) { return std::string(info.param.name); });

// An accepted commit above a gap joins the tail, and the next COMMIT
// declares the newest tail number as its tip; with a tail no snapshot is
// dumped, however many bytes were loaded.
TEST_F(SessionCommit, TheTipIsTheNewestTailNumberAndATailStopsTheDump) {
  tulk::model_state st = s4();
  st.props = {{1, "state=end"}, {3, "state=end"}, {4, "state=end"}};
  open_model(st, {}, [](auto& p) {
    p.add("COMMIT", scripted_reply::header("OK 5:110:0"));
    p.add("COMMIT", scripted_reply::header("OK 5:112:0"));
    p.add("COMMIT", scripted_reply::header("NO 101"));
  });
  ASSERT_FALSE(window->has("critical_error")) << calls();
  session->model().loaded_bytes().store(17'000'000);
  clear_end_state();  // node 4
  on_gui([&] { session->set_target(vertex(1)); });
  clear_end_state();
  // In the middle of the edge: node 3 at its index.
  on_gui([&] { session->set_target(inner(3)); });
  clear_end_state();
  EXPECT_EQ(commit_lines(),
            (std::vector<std::string>{"COMMIT 1029:101:0", "COMMIT 1029:101:110", "COMMIT 1029:101:112"}));
  const auto reqs = requests();
  EXPECT_EQ(hex(reqs.back().body), "010305737461746500");  // node 3
  EXPECT_EQ(session->history().body_count(), 101u);
  EXPECT_EQ(session->history().tail(), (std::deque<std::uint32_t>{112, 110}));
  EXPECT_FALSE(has_prop(4, "state"));
  EXPECT_FALSE(has_prop(1, "state"));
  EXPECT_TRUE(has_prop(3, "state"));  // refused
  loops->settle();
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_GE(session->model().loaded_bytes().load(), 17'000'000u);
}

// Past 16 MiB with the body alone, the accepted commit's application
// dumps the model.
TEST_F(SessionCommit, AnAcceptedCommitPastSixteenMiBDumpsTheModel) {
  open_model(s4(), {}, [](auto& p) { p.add("COMMIT", scripted_reply::header("OK 5:101:0")); });
  session->model().loaded_bytes().store(17'000'000);
  clear_end_state();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(cache()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(cache()));
  tulk::model_state st;
  auto in = tulk::make_streambuf(cache().c_str());
  ASSERT_TRUE(st.load(*in));
  EXPECT_EQ(st.commit_num, 102u);
  EXPECT_EQ(st.props.size(), 1u);  // the error on 2; the state is gone
  fs::remove(cache());
}

// A catch-up that cannot be staged applies nothing: the box, the own change
// and the fixes dropped, and nothing more is applied or committed.
TEST_F(SessionCommit, AFailedCatchUpAppliesNothingAndShowsErrLoad) {
  // Commit 102 where 101 is expected.
  tulk::delta<tulk::add_prop_> d;
  d.link = {1, 0};
  d.prop = "note=a";
  open_model(s4(), commit_record(102, 5, d), [](auto& p) { p.add("COMMIT", scripted_reply::header("OK 5:103:103")); });
  on_gui([&] { session->clear_end_state(); });
  ASSERT_TRUE(loops->run_until([&] { return window->has("critical_error"); })) << calls();
  EXPECT_EQ(window->first("critical_error"), "critical_error|Error|err load|");
  EXPECT_EQ(window->count("critical_error"), 1u);
  EXPECT_TRUE(has_prop(4, "state"));
  EXPECT_FALSE(has_prop(1, "note"));
  EXPECT_EQ(session->prelock_model(), -1);
  EXPECT_EQ(session->state(session->_can_edit), 0);
}

}  // namespace

namespace {

// The window goes while a commit is in flight: the fiber and the finishing
// step keep the session until they end, and nothing reaches the window.
TEST_F(SessionCommit, ClosingTheWindowMidCommitTouchesNothingFreed) {
  open_model(s4(), others_101_102(), [](auto& p) { p.add("COMMIT", scripted_reply::header("OK 5:103:103")); });
  on_gui([&] { session->clear_end_state(); });
  ASSERT_EQ(session->prelock_model(), -1);
  const std::size_t before = window->calls.size();
  std::weak_ptr<session_type> weak = session;
  window.reset();
  session.reset();
  EXPECT_TRUE(loops->run_until([&] { return weak.expired(); }, std::chrono::seconds(30)));
  EXPECT_GT(before, 0u);
}

}  // namespace

namespace {

// Someone else cleared the state first: the catch-up brings that, and the
// own change no longer fits. It is dropped with the box "err load2"; the
// caught-up commits stay, and editing goes on.
TEST_F(SessionCommit, AnOwnChangeThatNoLongerFitsShowsErrLoad2) {
  tulk::delta<tulk::del_patch_> gone;
  gone.props.emplace_back(4, "state");
  tulk::delta<tulk::add_prop_> note;
  note.link = {1, 0};
  note.prop = "note=a";
  open_model(s4(), commit_record(101, 5, note) + commit_record(102, 5, gone),
             [](auto& p) { p.add("COMMIT", scripted_reply::header("OK 5:103:103")); });
  on_gui([&] { session->clear_end_state(); });
  ASSERT_TRUE(wait_free()) << calls();
  EXPECT_EQ(window->first("critical_error"), "critical_error|Error|err load2|");
  EXPECT_EQ(window->count("critical_error"), 1u);
  EXPECT_TRUE(has_prop(1, "note"));
  EXPECT_FALSE(has_prop(4, "state"));
  // Commit 103 is not held: a later load brings it.
  EXPECT_EQ(session->history().body_count(), 103u);
  EXPECT_TRUE(session->history().tail().empty());
  EXPECT_EQ(session->prelock_model(), 0);
  EXPECT_EQ(session->state(session->_can_edit), 1);
}

}  // namespace
