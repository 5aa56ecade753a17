// Examine, the error annotations, the neuron commands and Refresh against
// the scripted peer: the COMMIT bodies they send (or that they send none),
// the positions and selections afterwards, RETRY, and the detailed
// statistics' reader count.
#include <gtest/gtest.h>

#include <algorithm>

#include "peer-session.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace fix_testing;
using tulk::edge_model;
using tulk::node_id;
using tulk::fix::Position;

// Runs the editing commands against a peer that answers from a script, so each test picks the
// server's verdict and can compare the exact COMMIT line and body. open() loads graph() with 101
// commits and puts the current position on node 1 and the target on node 4; command() runs a
// command on the GUI thread and returns after its finishing step. Expected bodies come from
// wire(), which encodes a delta built by the test, while the outcome is read from the session's
// model under a read lock.
tulk::node_attr examined_point(node_id n) {
  tulk::node_attr a = point_of(n);
  a.misc |= tulk::misc_examined;
  return a;
}

// The edge 1-2-3-4 (node 3 examined), the branches 4-7-8 and 4-10 going
// on from 4, the chain 5-6; an open error on 2, "error=fixed" on 3, a
// neuron at 5.
tulk::model_state graph() {
  tulk::model_state st;
  // Commits 0 to 100 are in the model, so the first COMMIT of a test declares base 101 and an
  // accepted one is numbered 101.
  st.commit_num = 101;
  st.edges.push_back({{1, 2, 3, 4}, {point_of(1), point_of(2), examined_point(3), point_of(4)}});
  // Node 4 ends three edges and is therefore a vertex, while 2, 3 and 7 lie inside edges. Id 9 is
  // left free on purpose of the replies: ok(9) hands it out as the id of a new node.
  st.edges.push_back({{4, 7, 8}, {point_of(4), point_of(7), point_of(8)}});
  st.edges.push_back({{4, 10}, {point_of(4), point_of(10)}});
  st.edges.push_back({{5, 6}, {point_of(5), point_of(6)}});
  st.props = {{2, "error"}, {3, "error=fixed"}, {5, "root=Beta"}};
  return st;
}

// What the session sends for d: normalised, then saved.
template <class T>
std::string wire(tulk::delta<T> d) {
  // Works on the delta itself, which is why d is taken by value; a negative result fails the test.
  EXPECT_GE(tulk::delta_traits<T>::cannolize(d), 0);
  std::stringbuf sb;
  EXPECT_TRUE(tulk::delta_traits<T>::save(d, sb));
  return std::move(sb).str();
}

// ok(9, 101) gives "OK 9:101:0": the first new node id, the number the commit received, and a last
// field of 0, with which no catch-up follows.
scripted_reply ok(std::uint32_t nid0 = 9, std::uint32_t id = 101) {
  return scripted_reply::header("OK " + std::to_string(nid0) + ":" + std::to_string(id) + ":0");
}

// Three helpers build targets on the graph and differ in what they accept: vertex() needs a node
// from the vertex table, such as 1, 4 or 5; inner() needs one inside an edge, such as 2 or 3;
// between() gives a spot on an edge that is no node.
class SessionEditing : public SessionPeer {
 protected:
  // The graph with the given COMMIT replies, in order; current 1, target 4.
  void open(std::vector<scripted_reply> commits = {}, std::string others = {},
            const std::function<void(tulk_test::scripted_peer&)>& more = {}) {
    open_model(graph(), std::move(others), [&](auto& p) {
      for (auto& r : commits) p.add("COMMIT", std::move(r));
      if (more) more(p);
    });
    ASSERT_FALSE(window->has("critical_error")) << calls();
    on_gui([&] { session->goto_position("@1"); });
    target(vertex(4));
  }
  Position vertex(node_id n) {
    auto r = session->model().lock_read();
    return Position::at(edge_model::position::of_vertex(n), r._vertices.at(n).attr);
  }
  // Node n inside its edge.
  Position inner(node_id n) {
    auto r = session->model().lock_read();
    const auto p = r._nodes.at(n);
    return Position::at(p, r._edges.at(p.edge).points.at(p.index()));
  }
  // Between node n and the next one on its edge.
  Position between(node_id n) {
    // Node n must lie inside an edge, because a vertex has edge 0 and the point after n is read
    // too. between(7) takes edge 4-7-8, index 1, and the x halfway between nodes 7 and 8.
    auto r = session->model().lock_read();
    const auto p = r._nodes.at(n);
    const auto& e = r._edges.at(p.edge);
    tulk::node_attr mid((e.points[p.index()].x() + e.points[p.index() + 1].x()) / 2, 2.0, 3.0);
    return Position::at(edge_model::position::on_edge(p.edge, p.index(), 64), mid);
  }
  static Position off_graph() {
    // Position 0 refers to no edge or vertex, and flags 1 still makes it a target. The detour over
    // node_attr yields the integer coordinates that a Position holds.
    const tulk::node_attr a(50.0, 60.0, 70.0);
    return Position{0, a.ipos[0], a.ipos[1], a.ipos[2], 1};
  }
  void target(const Position& p) {
    on_gui([&] { session->set_target(p); });
  }
  // Runs a command on the GUI thread and waits for its finishing step.
  void command(const std::function<void()>& fn) {
    on_gui(fn);
    ASSERT_TRUE(wait_free()) << calls();
    // Gives a late box or a second COMMIT time to arrive, so that the counts taken afterwards are
    // meaningful.
    loops->settle(std::chrono::milliseconds(50));
  }
  std::vector<tulk_test::received_request> commits() {
    std::vector<tulk_test::received_request> out;
    for (auto& r : requests())
      if (r.tag == "COMMIT") out.push_back(std::move(r));
    return out;
  }
  std::size_t count_lines(std::string_view prefix) {
    const auto l = lines();
    return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), [&](const auto& s) { return s.starts_with(prefix); }));
  }
  std::string prop(node_id n, const std::string& key) {
    auto r = session->model().lock_read();
    // A missing property reads "(none)", which keeps it apart from one that is present with an
    // empty value.
    const auto it = r._props.find({n, key});
    return it == r._props.end() ? "(none)" : it->second;
  }
  bool examined(node_id n) {
    auto r = session->model().lock_read();
    const auto p = r._nodes.at(n);
    // Edge 0 marks a vertex, whose attributes are in the vertex table; other nodes keep theirs
    // among the points of their edge.
    if (p.edge == 0) return r._vertices.at(n).attr.examined();
    return r._edges.at(p.edge).points.at(p.index()).examined();
  }
  node_id current_node() {
    auto r = session->model().lock_read();
    return tulk::fix::node_at(session->current(), r);
  }
  std::vector<std::uint32_t> selection() {
    std::vector<std::uint32_t> out;
    for (const auto& [n, a] : session->node_selection()) out.push_back(n);
    return out;
  }
  void expect_no_box() { EXPECT_FALSE(window->has("critical_error")) << calls(); }
};

// ---- Examine ----

TEST_F(SessionEditing, ExamineMarksTheStretchInWalkingOrderThenMovesToTheTarget) {
  open({ok()});
  on_gui([&] { session->set_autosel_len(30); });
  ASSERT_EQ(session->state(session->_can_examine), 1);
  command([&] { session->tracing_examine(); });
  const auto c = commits();
  ASSERT_EQ(c.size(), 1u);
  // The first number goes with the kind of delta: 1030 for proofread_ here, 1026 for add_prop_,
  // 1027 for chg_prop_ and 1029 for del_patch_. Then come the base 101 and a tip of 0, as the
  // history has no tail.
  EXPECT_EQ(c[0].line, "COMMIT 1030:101:0");
  // Node 3 is examined already.
  EXPECT_EQ(c[0].body, wire(tulk::delta<tulk::proofread_>{{1, 2, 4}}));
  for (node_id n : {1u, 2u, 3u, 4u}) EXPECT_TRUE(examined(n)) << n;
  EXPECT_EQ(current_node(), 4u);
  // The automatic selection went on along 4-7-8, unexamined.
  auto r = session->model().lock_read();
  const node_id t = tulk::fix::node_at(session->target(), r);
  const auto sel = selection();
  // Two branches leave node 4, so any node of either one will do, whether it became the target or
  // part of the selection.
  const auto further = [](std::uint32_t n) { return n == 7 || n == 8 || n == 10; };
  EXPECT_TRUE(further(t) || std::any_of(sel.begin(), sel.end(), further)) << t << calls();
  expect_no_box();
}

TEST_F(SessionEditing, ExamineTheOtherWayWalksFromTheCurrentNode) {
  open({ok()});
  on_gui([&] { session->goto_position("@4"); });
  target(vertex(1));
  command([&] { session->tracing_examine(); });
  ASSERT_EQ(commits().size(), 1u);
  // The body lists nodes from the current position towards the target: 4, then 2, then 1, with the
  // examined node 3 left out.
  EXPECT_EQ(commits()[0].body, wire(tulk::delta<tulk::proofread_>{{4, 2, 1}}));
  EXPECT_EQ(current_node(), 1u);
}

TEST_F(SessionEditing, AnExaminedStretchCommitsNothingAndTheTargetBecomesCurrent) {
  open();
  on_gui([&] { session->goto_position("@3"); });
  target(between(3));  // node 3 again: a stretch of one examined node
  ASSERT_EQ(session->state(session->_can_examine), 1);
  // Kept beforehand because Examine clears the target, and the current position is compared with
  // it below.
  const Position tgt = session->target();
  on_gui([&] { session->tracing_examine(); });
  EXPECT_EQ(session->prelock_model(), 0);
  loops->settle(std::chrono::milliseconds(100));
  EXPECT_TRUE(commits().empty());
  EXPECT_EQ(session->current().position, tgt.position);
  EXPECT_EQ(session->target().flags, 0u);
}

TEST_F(SessionEditing, RetryKeepsTheNodesThenTheSelectionWinsOverTheStretch) {
  // RETRY names 101, the base the session already has, so there is nothing to catch up and the
  // peer needs no commits to hand out.
  open({scripted_reply::header("RETRY 101"), ok()});
  on_gui([&] { session->set_autosel_len(30); });
  command([&] { session->tracing_examine(); });
  EXPECT_TRUE(session->path().nodes.empty());
  for (node_id n : {1u, 2u, 4u}) EXPECT_FALSE(examined(n)) << n;
  EXPECT_EQ(current_node(), 1u);
  expect_no_box();
  // The automatic selection ran again from node 1 and chose nodes while
  // the stretch to 4 still stands: the selection is what is examined.
  const auto sel = selection();
  ASSERT_FALSE(sel.empty()) << calls();
  // Flags 1: the refused Examine left the target in place, so selection and stretch now compete.
  EXPECT_EQ(session->target().flags, 1u);
  command([&] { session->tracing_examine(); });
  const auto c = commits();
  ASSERT_EQ(c.size(), 2u);
  std::vector<node_id> want;
  // Node 3 was examined from the start, so it is not sent even if the selection contains it.
  for (auto n : sel)
    if (n != 3) want.push_back(n);
  EXPECT_EQ(c[1].body, wire(tulk::delta<tulk::proofread_>{want}));
  EXPECT_EQ(current_node(), 1u) << "a selection keeps the current position";
  EXPECT_EQ(session->target().flags, 0u);
  for (auto n : want) EXPECT_TRUE(examined(n)) << n;
}

// ---- error annotations ----

struct ReportRow {
  const char* name;
  int where;  // 0 vertex 4, 1 between 7 and 8, 2 off the graph
  const char* state;
  node_id link;        // the delta's link
  const char* text;    // its property text
  node_id carrier;     // the node that holds it afterwards
};
void PrintTo(const ReportRow& r, std::ostream* os) { *os << r.name; }

class SessionReport : public SessionEditing, public ::testing::WithParamInterface<ReportRow> {};

// A target between two nodes goes to the node before it. Off the graph the link is 0, and the
// property lands on a new node whose id, 9, comes from the peer's reply.
TEST_P(SessionReport, ReportErrorWritesOnTheTargetNode) {
  const ReportRow row = GetParam();
  open({ok(9)});
  const Position p = row.where == 0 ? vertex(4) : row.where == 1 ? between(7) : off_graph();
  target(p);
  command([&] { session->report_error(row.state); });
  const auto c = commits();
  ASSERT_EQ(c.size(), 1u) << calls();
  EXPECT_EQ(c[0].line, "COMMIT 1026:101:0");
  // The target's coordinates and flags are part of the body even when the link names an existing
  // node.
  const tulk::node_attr point({p.x, p.y, p.z}, p.flags);
  EXPECT_EQ(c[0].body, wire(tulk::delta<tulk::add_prop_>{{row.link, 0}, point, row.text}));
  const std::string_view text = row.text;
  // Drops the six characters of "error=", so "error=fixed" leaves "fixed". A bare "error" has only
  // five, and substr(6) would throw on it, hence the separate case.
  EXPECT_EQ(prop(row.carrier, "error"), text == "error" ? "" : std::string(text.substr(6)));
  expect_no_box();
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SessionReport,
    ::testing::Values(ReportRow{"UnconfirmedOnAVertex", 0, "", 4, "error", 4},
                      ReportRow{"FixedOnAVertex", 0, "fixed", 4, "error=fixed", 4},
                      ReportRow{"BetweenTwoNodesTheOneBefore", 1, "deferred", 7, "error=deferred", 7},
                      ReportRow{"OffTheGraphANewNode", 2, "wontfix", 0, "error=wontfix", 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionEditing, ReportErrorOnAnAnnotatedNodeSendsNothing) {
  open();
  for (node_id n : {2u, 3u}) {
    target(inner(n));
    // The command is enabled on an annotated node, open or resolved; it is the call itself that
    // finds the annotation and stops.
    ASSERT_EQ(session->state(session->_can_report_error), 1);
    on_gui([&] { session->report_error("fixed"); });
    EXPECT_EQ(session->prelock_model(), 0);
  }
  loops->settle(std::chrono::milliseconds(100));
  EXPECT_TRUE(commits().empty());
}

TEST_F(SessionEditing, RetryOfAReportIsSilentAndEditingComesBack) {
  open({scripted_reply::header("RETRY 101")});
  command([&] { session->report_error("fixed"); });
  EXPECT_EQ(commits().size(), 1u);
  EXPECT_EQ(prop(4, "error"), "(none)");
  expect_no_box();
  EXPECT_EQ(session->state(session->_can_edit), 1);
}

struct ResolveRow {
  const char* name;
  int where;  // 0 node 2 ("error"), 1 node 3 ("error=fixed"), 2 node 4 (none), 3 off the graph
  const char* state;
  const char* text;  // the chg_prop_ text, "" when nothing is sent
};
void PrintTo(const ResolveRow& r, std::ostream* os) { *os << r.name; }

class SessionResolve : public SessionEditing, public ::testing::WithParamInterface<ResolveRow> {};

// Only a state that differs from the present one is sent. "error=fixed" to "" sends a bare
// "error", whereas "fixed" on "error=fixed", a node without annotation and a target off the graph
// send nothing.
TEST_P(SessionResolve, ResolveErrorSendsOnlyAChange) {
  const ResolveRow row = GetParam();
  open({ok()});
  // Also 4 for a target off the graph, where n goes unused: those rows return before it is read.
  const node_id n = row.where == 0 ? 2 : row.where == 1 ? 3 : 4;
  if (row.where == 3) {
    target(off_graph());
  } else if (row.where == 2) {
    target(vertex(4));
  } else {
    target(inner(n));
  }
  command([&] { session->resolve_error(row.state); });
  const auto c = commits();
  if (std::string_view(row.text).empty()) {
    EXPECT_TRUE(c.empty());
    return;
  }
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].line, "COMMIT 1027:101:0");
  EXPECT_EQ(c[0].body, wire(tulk::delta<tulk::chg_prop_>{n, row.text}));
  EXPECT_EQ(prop(n, "error"), row.state);
  expect_no_box();
}

INSTANTIATE_TEST_SUITE_P(
    States, SessionResolve,
    ::testing::Values(ResolveRow{"OpenToFixed", 0, "fixed", "error=fixed"},
                      ResolveRow{"FixedToUnconfirmed", 1, "", "error"},
                      ResolveRow{"FixedToInvalid", 1, "invalid", "error=invalid"},
                      ResolveRow{"UnchangedOpen", 0, "", ""}, ResolveRow{"UnchangedFixed", 1, "fixed", ""},
                      ResolveRow{"NoAnnotation", 2, "fixed", ""}, ResolveRow{"OffTheGraph", 3, "fixed", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The window's dialog goes away before the fiber builds the delta.
TEST_F(SessionEditing, TheStateTextIsCopiedAtTheStart) {
  open({ok()});
  command([&] {
    std::string state = "deferred";
    session->report_error(state);
    // Overwrites the characters in place as soon as the command has returned. A view kept by the
    // session would now read "xxxxxxxx", and the commit would not say "deferred".
    state.assign(state.size(), 'x');
  });
  ASSERT_EQ(commits().size(), 1u);
  EXPECT_EQ(prop(4, "error"), "deferred");
}

// ---- neuron commands ----

TEST_F(SessionEditing, RaiseNodeOnceThenNothing) {
  open({ok()});
  command([&] { session->raise_node(); });
  // Only one reply is scripted and only one COMMIT may arrive: the second call finds "raise" on
  // node 4.
  command([&] { session->raise_node(); });
  const auto c = commits();
  ASSERT_EQ(c.size(), 1u);
  // The point stays empty here, unlike in the bodies for errors and new neurons, which carry the
  // target's position.
  EXPECT_EQ(c[0].body, wire(tulk::delta<tulk::add_prop_>{{4, 0}, {}, "raise"}));
  EXPECT_EQ(prop(4, "raise"), "");
}

struct CreateRow {
  const char* name;
  int where;  // 0 vertex 4, 1 between 2 and 3, 2 off the graph
  const char* neuron;
  node_id link;
  const char* text;
  node_id root;  // the node that carries it
};
void PrintTo(const CreateRow& r, std::ostream* os) { *os << r.name; }

class SessionCreate : public SessionEditing, public ::testing::WithParamInterface<CreateRow> {};

TEST_P(SessionCreate, CreateNeuronPutsTheRootOnTheTargetNode) {
  const CreateRow row = GetParam();
  open({ok(9)});
  const Position p = row.where == 0 ? vertex(4) : row.where == 1 ? between(2) : off_graph();
  target(p);
  command([&] { session->create_neuron(row.neuron); });
  const auto c = commits();
  ASSERT_EQ(c.size(), 1u);
  const tulk::node_attr point({p.x, p.y, p.z}, p.flags);
  EXPECT_EQ(c[0].body, wire(tulk::delta<tulk::add_prop_>{{row.link, 0}, point, row.text}));
  EXPECT_EQ(prop(row.root, "root"), row.neuron);
  auto r = session->model().lock_read();
  // Matters most for the row on node 2, which starts inside edge 1-2-3-4 and has to be in the
  // vertex table afterwards.
  EXPECT_TRUE(r._vertices.contains(row.root)) << "a root is a vertex";
  EXPECT_TRUE(window->has("list_update"));
}

INSTANTIATE_TEST_SUITE_P(Targets, SessionCreate,
                         ::testing::Values(CreateRow{"UnnamedOnAVertex", 0, "", 4, "root", 4},
                                           CreateRow{"NamedOnAVertex", 0, "Alpha", 4, "root=Alpha", 4},
                                           CreateRow{"OnAnEdgeTheNodeBefore", 1, "Gamma", 2, "root=Gamma", 2},
                                           CreateRow{"OffTheGraphANewNode", 2, "Delta", 0, "root=Delta", 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionEditing, CreateNeuronOnARootIsTheServersToRefuse) {
  // Node 5 is already a root, yet the session sends the change. The refusal leaves "Beta" alone
  // and shows no box.
  open({scripted_reply::header("NO 101")});
  target(vertex(5));
  command([&] { session->create_neuron("Again"); });
  ASSERT_EQ(commits().size(), 1u);
  EXPECT_EQ(prop(5, "root"), "Beta");
  expect_no_box();
}

TEST_F(SessionEditing, RenameAndRemoveActOnTheListsNeuron) {
  open({ok(9, 101), ok(9, 102)});
  EXPECT_EQ(session->state(session->_can_rename_neuron), 0);
  // With no neuron selected both calls do nothing, although a target is set on node 4.
  on_gui([&] { session->rename_neuron("x"); });
  on_gui([&] { session->remove_neuron(); });
  EXPECT_EQ(session->prelock_model(), 0);
  on_gui([&] { session->select_node(5); });
  ASSERT_EQ(session->state(session->_can_rename_neuron), 1);
  command([&] { session->rename_neuron(""); });
  EXPECT_EQ(prop(5, "root"), "");
  command([&] { session->remove_neuron(); });
  const auto c = commits();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].line, "COMMIT 1027:101:0");
  EXPECT_EQ(c[0].body, wire(tulk::delta<tulk::chg_prop_>{5, "root"}));
  // The accepted rename was commit 101, so the removal declares base 102.
  EXPECT_EQ(c[1].line, "COMMIT 1029:102:0");
  EXPECT_EQ(c[1].body, wire(tulk::delta<tulk::del_patch_>{{{5, "root"}}, {}}));
  EXPECT_EQ(prop(5, "root"), "(none)");
  auto r = session->model().lock_read();
  EXPECT_TRUE(r._nodes.contains(5));
  EXPECT_TRUE(r._nodes.contains(6));
  expect_no_box();
}

// ---- Refresh and the detailed statistics ----

scripted_reply select_reply(std::uint64_t n) {
  // The third number is the repository's commit count. At 101 it equals what the model holds and
  // Refresh has nothing to load; at 103 commits 101 and 102 are due.
  return scripted_reply::header("OK 2:1:" + std::to_string(n) + "::a repository");
}

// Someone else's note on node 1 (commit 101), then on node 2 (102).
std::string others() {
  auto note = [](node_id n, const char* text) {
    tulk::delta<tulk::add_prop_> d;
    d.link = {n, 0};
    d.prop = text;
    return d;
  };
  return commit_record(101, 9, note(1, "note=a")) + commit_record(102, 9, note(2, "note=b"));
}

TEST_F(SessionEditing, RefreshWithNothingNewLoadsNothingAndShowsNothing) {
  open({}, {}, [](auto& p) { p.add("SELECT", select_reply(101)); });
  const auto debug = tulk_test::capture_debug([&] { command([&] { session->view_refresh(); }); });
  // One SELECT belongs to opening the model, the other to Refresh.
  EXPECT_EQ(count_lines("SELECT"), 2u);
  EXPECT_EQ(count_lines("GET.COMMITS"), 0u);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "start_refresh"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "finish_refresh"), 1);
  expect_no_box();
  EXPECT_EQ(session->state(session->_can_refresh), 1);
}

TEST_F(SessionEditing, RefreshBringsInOthersCommits) {
  open({}, others(), [](auto& p) { p.add("SELECT", select_reply(103)); });
  command([&] { session->view_refresh(); });
  EXPECT_EQ(prop(1, "note"), "a");
  EXPECT_EQ(prop(2, "note"), "b");
  EXPECT_EQ(session->history().body_count(), 103u);
  expect_no_box();
}

TEST_F(SessionEditing, RefreshIsRefusedWhileAHighlightIsShown) {
  open({}, {}, [](auto& p) { p.add("SELECT", select_reply(101)); });
  on_gui([&] { session->highlight_loop(); });
  ASSERT_TRUE(loops->run_until([&] { return session->highlight_shown(); }));
  // Uses on_gui instead of command(), since the highlight keeps the prelock at -1 and waiting for
  // 0 would time out.
  const auto debug = tulk_test::capture_debug([&] { on_gui([&] { session->view_refresh(); }); });
  loops->settle(std::chrono::milliseconds(100));
  EXPECT_EQ(count_lines("SELECT"), 1u);
  // The start line is logged even for a refused Refresh; the missing finish line and the single
  // SELECT show that it went no further.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "start_refresh"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "finish_refresh"), 0);
  EXPECT_EQ(session->prelock_model(), -1) << "the highlight's";
}

struct RefreshFailRow {
  const char* name;
  scripted_reply select;
  std::string commits;
  const char* box;
};
void PrintTo(const RefreshFailRow& r, std::ostream* os) { *os << r.name; }

class SessionRefreshFails : public SessionEditing, public ::testing::WithParamInterface<RefreshFailRow> {};

TEST_P(SessionRefreshFails, AFailedRefreshShowsItsBox) {
  const RefreshFailRow& row = GetParam();
  open({}, row.commits, [&](auto& p) { p.add("SELECT", row.select); });
  on_gui([&] { session->view_refresh(); });
  // Waits for the box and not for a free model, because the box is the outcome all rows share.
  ASSERT_TRUE(loops->run_until([&] { return window->has("critical_error"); })) << calls();
  EXPECT_EQ(window->first("critical_error"), std::string("critical_error|Error|") + row.box + "|");
  EXPECT_EQ(window->count("critical_error"), 1u);
  EXPECT_EQ(prop(1, "note"), "(none)");
}

// Commit 102 where 101 is due: the load stops short.
std::string out_of_order() {
  tulk::delta<tulk::add_prop_> d;
  d.link = {1, 0};
  d.prop = "note=a";
  return commit_record(102, 9, d);
}

// A refused or dropped SELECT gives "load commit error". When SELECT succeeds but the commits do
// not follow on from 101, the box reads "load commit error2" and no note reaches the model.
INSTANTIATE_TEST_SUITE_P(
    Failures, SessionRefreshFails,
    ::testing::Values(RefreshFailRow{"Refused", scripted_reply::header("NO Not allowed."), {}, "load commit error"},
                      RefreshFailRow{"Dropped", scripted_reply::drop(), {}, "load commit error"},
                      RefreshFailRow{"LoadStopsShort", select_reply(103), out_of_order(), "load commit error2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionEditing, DetailsTwiceShowTheTextTwiceAndReleaseTheReaders) {
  open();
  // Both requests are made in one GUI step, so neither can finish on that thread in between and
  // the count of 2 is certain to be seen.
  on_gui([&] {
    session->update_details();
    session->update_details();
    // Above zero the prelock counts readers, and -1 means one exclusive holder. Readers may
    // overlap, but even one of them disables editing and Refresh.
    EXPECT_EQ(session->prelock_model(), 2);
    EXPECT_EQ(session->state(session->_can_edit), 0);
    EXPECT_EQ(session->state(session->_can_refresh), 0);
  });
  ASSERT_TRUE(loops->run_until([&] { return window->count("ui_set_detailed_statistics") == 2; })) << calls();
  EXPECT_EQ(session->prelock_model(), 0);
  EXPECT_EQ(session->state(session->_can_edit), 1);
  std::string want;
  {
    auto r = session->model().lock_read();
    want = "ui_set_detailed_statistics|" + tulk::get_graph_details(r);
  }
  EXPECT_EQ(window->first("ui_set_detailed_statistics"), want);
}

TEST_F(SessionEditing, DetailsWaitForNoCommandButACommandHoldsThemOff) {
  open({ok()});
  on_gui([&] {
    session->raise_node();
    // raise_node already holds the prelock at -1, so this request is dropped, not queued: no
    // statistics appear even after the command has finished.
    session->update_details();
    EXPECT_EQ(session->prelock_model(), -1);
  });
  ASSERT_TRUE(wait_free());
  loops->settle(std::chrono::milliseconds(100));
  EXPECT_EQ(window->count("ui_set_detailed_statistics"), 0u);
}

}  // namespace
