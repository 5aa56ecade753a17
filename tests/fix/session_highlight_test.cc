// The highlight commands of the editor's session against the scripted
// peer: the edge they start from, the model held until the reset, the
// cases that do nothing, and the debug lines.
#include <gtest/gtest.h>

#include "peer-session.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace fix_testing;
using tulk::edge_model;
using tulk::fix::Position;

// Vertex 10 joins three edges: 10-11-12-13, 10-22-20 and 10-23-13, so 10
// and 13 share two of them. The neuron "A" 40-41-42 is rooted at 40.
tulk::model_state branches() {
  tulk::model_state st;
  st.commit_num = 101;
  auto edge = [&](std::vector<tulk::node_id> ids) {
    std::vector<tulk::node_attr> pts;
    for (auto n : ids) pts.push_back(point_of(n));
    st.edges.push_back({ids, pts});
  };
  edge({10, 11, 12, 13});
  edge({10, 22, 20});
  edge({10, 23, 13});
  edge({40, 41, 42});
  st.props = {{40, "root=A"}};
  return st;
}

class SessionHighlight : public SessionPeer {
 protected:
  Position node(tulk::node_id n) {
    auto r = session->model().lock_read();
    return tulk::fix::locate_node(Position{}, n, r);
  }
  std::uint32_t edge_of(tulk::node_id inner) { return session->model().lock_read()._nodes.at(inner).edge; }
  std::vector<std::pair<std::uint32_t, bool>> edges_at(tulk::node_id v) {
    return session->model().lock_read()._vertices.at(v).edges;
  }
  // The debug lines of the command, once its application has run.
  std::vector<std::string> run(const std::function<void()>& f) {
    return tulk_test::capture_debug([&] {
      on_gui(f);
      loops->settle(std::chrono::milliseconds(100));
    });
  }
  static bool has_line(const std::vector<std::string>& lines, const std::string& want) {
    for (const auto& l : lines)
      if (l == want) return true;
    return false;
  }
  void expect_held() {
    EXPECT_EQ(session->prelock_model(), -1);
    EXPECT_TRUE(session->highlight_shown());
    EXPECT_EQ(session->state(session->_hl_state), 0);
    EXPECT_EQ(session->state(session->_can_edit), 0);
    EXPECT_EQ(session->state(session->_can_refresh), 0);
  }
  void reset() {
    on_gui([&] { session->highlight_reset(); });
    EXPECT_EQ(session->prelock_model(), 0);
    EXPECT_FALSE(session->highlight_shown());
    EXPECT_EQ(session->state(session->_hl_state), 1);
  }
};

TEST_F(SessionHighlight, TheStartEdgeFollowsTheTargetAndTheCurrentPosition) {
  open_model(branches());
  ASSERT_FALSE(window->has("critical_error")) << calls();
  const auto list = edges_at(10);
  ASSERT_EQ(list.size(), 3u);
  // The inner node of each edge at vertex 10.
  std::map<std::uint32_t, tulk::node_id> inner{{edge_of(11), 11}, {edge_of(22), 22}, {edge_of(23), 23}};
  std::uint32_t shared_last = 0;  // the last of 10's edges that also ends at 13
  for (const auto& [e, right] : list)
    if (e == edge_of(11) || e == edge_of(23)) shared_last = e;
  struct Row {
    const char* name;
    Position target, current;
    std::uint32_t edge;
  };
  const Row rows[] = {
      {"target on an edge", node(41), Position{}, edge_of(41)},
      {"target vertex, current on its second edge", node(10), node(inner[list[1].first]), list[1].first},
      {"target vertex, current a vertex at two of its edges", node(10), node(13), shared_last},
      {"target vertex, current elsewhere", node(10), node(41), list[0].first},
      {"no target", Position{}, node(41), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    on_gui([&] {
      // The current position by way of the target, then the target.
      if (row.current.flags) {
        session->set_target(row.current);
        session->goto_target();
      }
      session->set_target(row.target);
    });
    const auto lines = run([&] { session->highlight_loop(); });
    EXPECT_TRUE(has_line(lines, "1highlight loop: " + std::to_string(row.edge))) << ::testing::PrintToString(lines);
    expect_held();
    reset();
  }
}

TEST_F(SessionHighlight, ANeuronHighlightHoldsTheModelUntilTheReset) {
  open_model(branches());
  on_gui([&] { session->set_target(node(41)); });
  const auto lines = run([&] { session->highlight_neuron(-1); });
  EXPECT_TRUE(has_line(lines, "1highlight neuron: " + std::to_string(edge_of(41)) + " -1"))
      << ::testing::PrintToString(lines);
  expect_held();
  EXPECT_FALSE(window->has("critical_error")) << calls();
  // Shown: the neuron's edge only.
  {
    auto r = session->model().lock_read();
    EXPECT_TRUE(r._filtered_edges.contains(edge_of(41)));
    EXPECT_FALSE(r._filtered_edges.contains(edge_of(11)));
  }
  // A second highlight and a command are refused meanwhile.
  on_gui([&] { session->highlight_loop(); });
  on_gui([&] { session->clear_end_state(); });
  expect_held();
  reset();
  EXPECT_EQ(session->state(session->_can_edit), 1);
  EXPECT_TRUE(session->model().lock_read()._filtered_edges.empty());
  // A reset without a highlight does nothing.
  on_gui([&] { session->highlight_reset(); });
  EXPECT_EQ(session->prelock_model(), 0);
}

TEST_F(SessionHighlight, CommandsWithoutAStructureDoNothing) {
  open_model(branches());
  struct Row {
    const char* name;
    Position target;
    std::function<void()> command;
  };
  const Row rows[] = {
      {"neuron without a start edge", Position{}, [&] { session->highlight_neuron(0); }},
      {"orphan without a start edge", Position{}, [&] { session->highlight_orphan(); }},
      {"orphan on a named neuron", node(41), [&] { session->highlight_orphan(); }},
      {"raised with nothing raised", node(41), [&] { session->highlight_raised(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    on_gui([&] { session->set_target(row.target); });
    on_gui(row.command);
    EXPECT_EQ(session->prelock_model(), 0);
    EXPECT_FALSE(session->highlight_shown());
  }
  // An orphan structure highlights.
  on_gui([&] { session->set_target(node(11)); });
  on_gui([&] { session->highlight_orphan(); });
  loops->settle(std::chrono::milliseconds(100));
  expect_held();
  EXPECT_FALSE(window->has("critical_error")) << calls();
  reset();
}

}  // namespace

namespace {

// A "raise" on node 41 raises neuron A: the raised highlight shows its
// edge and no other.
TEST_F(SessionHighlight, TheRaisedHighlightShowsTheRaisedNeuron) {
  tulk::model_state st = branches();
  st.props = {{40, "root=A"}, {41, "raise"}};
  open_model(st);
  ASSERT_TRUE(session->model().lock_read()._raised);
  const auto lines = run([&] { session->highlight_raised(); });
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("1highlight")) << l;  // no debug line of its own
  expect_held();
  {
    auto r = session->model().lock_read();
    EXPECT_TRUE(r._filtered_edges.contains(edge_of(41)));
    EXPECT_FALSE(r._filtered_edges.contains(edge_of(11)));
  }
  reset();
}

}  // namespace
