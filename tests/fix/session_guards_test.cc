// The enabling states of the editor's session in the states a user meets:
// before the repository is open, open and free, a command in flight, a
// highlight shown, a neuron chosen; the stretch states follow the current
// and the target position. Against the scripted peer.
#include <gtest/gtest.h>

#include "peer-session.hh"

namespace {

using namespace fix_testing;
using tulk::edge_model;
using tulk::fix::Position;

// The edge 1-2-3-4 (the default anchors: current 1, target 4) with
// "state=end" on 4, a neuron 10-11-12 rooted at 10 and a loose fragment
// 20-21, 101 commits.
tulk::model_state model() {
  tulk::model_state st;
  st.commit_num = 101;
  st.edges.push_back({{1, 2, 3, 4}, {point_of(1), point_of(2), point_of(3), point_of(4)}});
  st.edges.push_back({{10, 11, 12}, {point_of(10), point_of(11), point_of(12)}});
  st.edges.push_back({{20, 21}, {point_of(20), point_of(21)}});
  st.props = {{4, "state=end"}, {10, "root=A"}};
  return st;
}

class SessionGuards : public SessionPeer {
 protected:
  // The 22 values in registration order.
  std::vector<int> values() {
    std::vector<int> out;
    for (auto sec : {session->_is_ready, session->_ready_no_hl, session->_can_edit, session->_hl_state,
                     session->_can_goto_target, session->_can_pick_current, session->_can_create_neuron,
                     session->_can_rename_neuron, session->_can_remove_neuron, session->_can_clear_state,
                     session->_can_resolve_error, session->_can_report_error, session->_can_raise_node,
                     session->_can_connect, session->_can_extend, session->_can_attach, session->_can_end,
                     session->_can_delete, session->_can_examine, session->_view_avail, session->_is_open,
                     session->_can_refresh})
      out.push_back(session->state(sec));
    return out;
  }
  Position node(tulk::node_id n) {
    auto r = session->model().lock_read();
    return tulk::fix::locate_node(Position{}, n, r);
  }
};

//                                       ready nohl edit hl  goto pick crt ren rem clr res rep rai con ext att end del exa view open ref
const std::vector<int> kOpenAndFree     {1,    1,   1,   1,  1,   1,   1,  0,  0,  1,  1,  1,  1,  0,  0,  0,  1,  1,  1,  2,   1,   1};
const std::vector<int> kCommandInFlight {1,    1,   0,  -1,  1,   1,   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  2,   1,   0};
const std::vector<int> kHighlightShown  {1,    0,   0,   0,  1,   1,   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  2,   1,   0};

TEST_F(SessionGuards, TheStatesFollowTheSession) {
  start_peer(101, scripted_reply::with_stream("OK", snapshot_bytes(model())), "",
             [](auto& p) { p.add("COMMIT", scripted_reply::header("NO 101")); });
  session = std::make_shared<peer_session_type>(*loops);
  session->_args = tulk::fix::Session::Args{"ann", "pw", "127.0.0.1", port(), "brain", {}};
  window = std::make_unique<recording_window>();
  on_gui([&] { session->constructed(window.get()); });
  EXPECT_EQ(values(), (std::vector<int>{0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  on_gui([&] { session->login(); });
  EXPECT_EQ(session->state(session->_is_open), 1);
  ASSERT_TRUE(loops->run_until([&] {
    return session->stage() == tulk::fix::SessionStage::Ready && session->prelock_model() == 0;
  })) << calls();
  EXPECT_EQ(values(), kOpenAndFree);

  // A command holds the model until its finishing step.
  on_gui([&] { session->clear_end_state(); });
  ASSERT_EQ(session->prelock_model(), -1);
  EXPECT_EQ(values(), kCommandInFlight);
  ASSERT_TRUE(wait_free());
  EXPECT_EQ(values(), kOpenAndFree);

  on_gui([&] { session->highlight_loop(); });
  EXPECT_EQ(values(), kHighlightShown);
  loops->settle(std::chrono::milliseconds(100));
  EXPECT_EQ(values(), kHighlightShown);
  on_gui([&] { session->highlight_reset(); });
  EXPECT_EQ(values(), kOpenAndFree);

  // A chosen neuron enables rename and remove.
  on_gui([&] { session->select_node(10); });
  EXPECT_EQ(session->state(session->_can_rename_neuron), 1);
  EXPECT_EQ(session->state(session->_can_remove_neuron), 1);
}

// Delete and examine need a stretch of one edge between the two positions
// or a selection.
TEST_F(SessionGuards, TheStretchStatesNeedOneEdgeOrASelection) {
  open_model(model());
  struct Row {
    const char* name;
    tulk::node_id cur, tgt;
    int stretch;
  };
  const Row rows[] = {
      {"both ends of one edge", 1, 4, 1},
      {"inner nodes of one edge", 2, 3, 1},
      {"two edges", 2, 11, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    on_gui([&] {
      session->set_target(node(row.cur));
      session->goto_target();
      session->set_target(node(row.tgt));
    });
    EXPECT_EQ(session->state(session->_can_delete), row.stretch);
    EXPECT_EQ(session->state(session->_can_examine), row.stretch);
  }
  // Without a stretch, a selection does: the noise selection takes the
  // fragment 20-21 (1-2-3-4 carries an end state, 10-11-12 is rooted) and
  // empties the target.
  on_gui([&] { session->select_noise("10 100"); });
  std::vector<tulk::node_id> sel;
  for (const auto& [n, a] : session->node_selection()) sel.push_back(n);
  EXPECT_EQ(sel, (std::vector<tulk::node_id>{20, 21}));
  EXPECT_EQ(session->target().flags, 0u);
  EXPECT_EQ(session->state(session->_can_delete), 1);
  EXPECT_EQ(session->state(session->_can_examine), 1);
}

}  // namespace
