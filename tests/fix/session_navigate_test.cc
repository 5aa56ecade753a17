// Jumps and selections of the editor's session against the scripted peer:
// the texts goto_position takes (also under a German locale), the next
// error, the target, the neuron chosen in the list with the echo of the
// session's own row selection, and the noise selection.
#include <gtest/gtest.h>

#include "peer-session.hh"
#include "testutil/debug-lines.hh"
#include "testutil/locale-guard.hh"

namespace {

using namespace fix_testing;
using tulk::edge_model;
using tulk::fix::Position;

// The neuron "A": 40-41-42-43-44 rooted at 40, an open error on 43; a
// loose fragment 50-51-52, 10 long.
tulk::model_state neuron() {
  tulk::model_state st;
  st.commit_num = 101;
  st.edges.push_back({{40, 41, 42, 43, 44}, {point_of(40), point_of(41), point_of(42), point_of(43), point_of(44)}});
  st.edges.push_back({{50, 51, 52}, {point_of(50), point_of(51), tulk::node_attr(60.0, 2.0, 3.0, 1.0, 3)}});
  st.props = {{40, "root=A"}, {43, "error"}};
  return st;
}

class SessionNavigate : public SessionPeer {
 protected:
  Position node(tulk::node_id n) {
    auto r = session->model().lock_read();
    return tulk::fix::locate_node(Position{}, n, r);
  }
  std::vector<std::string> debug(const std::function<void()>& f) {
    return tulk_test::capture_debug([&] { on_gui(f); });
  }
  static bool wrong_input(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
      if (l == "1wrong input") return true;
    return false;
  }
};

struct GotoRow {
  const char* text;
  tulk::node_id node;               // jumps to this node, or
  std::array<std::int32_t, 3> at;  // to this point off the graph (node 0)
  bool wrong;                       // or "wrong input" and nothing changes
};

TEST_F(SessionNavigate, GotoPositionReadsANodeOrAPoint) {
  open_model(neuron());
  ASSERT_FALSE(window->has("critical_error")) << calls();
  const GotoRow rows[] = {
      {"@42", 42, {}, false},
      {"@0042", 42, {}, false},
      {"@40", 40, {}, false},
      {"(1,2,3)", 0, {1024, 2048, 3072}, false},
      {"( 1, 2, 3)", 0, {1024, 2048, 3072}, false},
      {"(-1.5,2e1,+3)", 0, {-1536, 20480, 3072}, false},
      {"@", 0, {}, true},
      {"@x", 0, {}, true},
      {"@42x", 0, {}, true},
      {"@-1", 0, {}, true},
      {"@4294967296", 0, {}, true},
      {"@0", 0, {}, true},
      {"@99", 0, {}, true},
      {"(1 ,2,3)", 0, {}, true},
      {"(1,2,3", 0, {}, true},
      {"(1,2,3)x", 0, {}, true},
      {"1,2,3", 0, {}, true},
      {"(inf,2,3)", 0, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Start from node 50 each time.
    on_gui([&] { session->goto_position("@50"); });
    ASSERT_EQ(session->current().position, node(50).position);
    const std::size_t descriptions = window->count("ui_set_description");
    const auto lines = debug([&] { session->goto_position(row.text); });
    const Position& cur = session->current();
    if (row.wrong) {
      EXPECT_TRUE(wrong_input(lines));
      EXPECT_EQ(cur.position, node(50).position);
      EXPECT_EQ(window->count("ui_set_description"), descriptions);
      continue;
    }
    EXPECT_FALSE(wrong_input(lines));
    EXPECT_EQ(cur.flags, 1u);
    EXPECT_GT(window->count("ui_set_description"), descriptions);
    if (row.node != 0) {
      const Position want = node(row.node);
      EXPECT_EQ(cur.position, want.position);
      EXPECT_EQ(cur.x, want.x);
    } else {
      EXPECT_EQ(cur.position, 0u);
      EXPECT_EQ((std::array{cur.x, cur.y, cur.z}), row.at);
    }
  }
  // The empty text: nothing, not even the debug line.
  const auto lines = debug([&] { session->goto_position(""); });
  EXPECT_FALSE(wrong_input(lines));
}

TEST_F(SessionNavigate, NumbersAreReadInTheCLocaleWhateverTheUsersLocale) {
  // The fragment 50-51-52 is 2.25 long: "2.5" takes it, a misread "2" not.
  tulk::model_state st = neuron();
  st.edges[1].points = {tulk::node_attr(0.0, 0.0, 0.0, 1.0, 3), tulk::node_attr(1.0, 0.0, 0.0, 1.0, 3),
                        tulk::node_attr(2.25, 0.0, 0.0, 1.0, 3)};
  open_model(st);
  tulk_test::german_locale de;
  if (!de.ok()) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  on_gui([&] { session->goto_position("(12.5,1,2)"); });
  EXPECT_EQ(session->current().x, 12800);
  on_gui([&] { session->select_noise("10 2.5"); });
  EXPECT_EQ(session->node_selection().size(), 3u);
  // "2,5" reads as 2 with the rest ignored, as in any locale's C reading.
  on_gui([&] { session->select_noise("10 2,5"); });
  EXPECT_TRUE(session->node_selection().empty());
}

TEST_F(SessionNavigate, BeforeTheRepositoryIsOpenNothingMoves) {
  start_peer(101, scripted_reply::with_stream("OK", snapshot_bytes(neuron())), "");
  session = std::make_shared<peer_session_type>(*loops);
  session->_args = tulk::fix::Session::Args{"ann", "pw", "127.0.0.1", port(), "brain", {}};
  window = std::make_unique<recording_window>();
  on_gui([&] { session->constructed(window.get()); });
  const auto lines = debug([&] {
    session->goto_position("(1,2,3)");
    session->goto_next_error();
  });
  EXPECT_EQ(session->current().flags, 0u);
  EXPECT_FALSE(wrong_input(lines));
}

TEST_F(SessionNavigate, NextErrorAndTargetMoveTheCurrentPosition) {
  open_model(neuron());
  on_gui([&] { session->goto_position("@41"); });
  on_gui([&] { session->goto_next_error(); });
  EXPECT_EQ(session->current().position, node(43).position);
  // goto_target: an empty target does nothing, a set one becomes current.
  on_gui([&] { session->set_target(Position{}); });
  on_gui([&] { session->goto_target(); });
  EXPECT_EQ(session->current().position, node(43).position);
  on_gui([&] { session->set_target(node(51)); });
  on_gui([&] { session->goto_target(); });
  EXPECT_EQ(session->current().position, node(51).position);
  EXPECT_EQ(session->current().x, node(51).x);
}

TEST_F(SessionNavigate, NoOpenErrorLeavesTheCurrentPosition) {
  tulk::model_state st = neuron();
  st.props = {{40, "root=A"}, {44, "state=end"}, {43, "error=fixed"}};
  open_model(st);
  on_gui([&] { session->goto_position("@41"); });
  on_gui([&] { session->goto_next_error(); });
  EXPECT_EQ(session->current().position, node(41).position);
}

TEST_F(SessionNavigate, SelectNodeChoosesTheNeuronAtOnceAndTheTargetLater) {
  open_model(neuron());
  on_gui([&] { session->set_target(node(51)); });
  on_gui([&] { session->select_node(40); });
  EXPECT_EQ(session->list_selection(), 40u);
  EXPECT_EQ(session->target().position, node(51).position);  // not yet
  EXPECT_EQ(session->state(session->_can_rename_neuron), 1);
  loops->settle();
  EXPECT_EQ(session->target().position, edge_model::position::of_vertex(40).value());
  // An id that is no vertex: only the selection; 0: the target stays.
  on_gui([&] { session->select_node(42); });
  loops->settle();
  EXPECT_EQ(session->list_selection(), 42u);
  EXPECT_EQ(session->target().position, edge_model::position::of_vertex(40).value());
  on_gui([&] { session->select_node(0); });
  loops->settle();
  EXPECT_EQ(session->list_selection(), 0u);
  EXPECT_EQ(session->target().flags, 1u);
  EXPECT_EQ(session->state(session->_can_rename_neuron), 0);
}

TEST_F(SessionNavigate, TheListsEchoOfTheSessionsOwnSelectionPostsNoJump) {
  open_model(neuron());
  window->on_list_select = [&](tulk::node_id n) { session->select_node(n); };
  // A target on the neuron selects its row; the list calls back.
  on_gui([&] { session->set_target(node(42)); });
  EXPECT_TRUE(window->has("list_select|40"));
  EXPECT_EQ(session->list_selection(), 40u);
  loops->settle();
  EXPECT_EQ(session->target().position, node(42).position);  // no jump to the root
}

// select_noise: N = 10, L = 5 against a fragment of 4 points hanging from
// the branch vertex 10 (three edges) to the free end 13.
struct NoiseRow {
  const char* name;
  std::size_t points;  // of the fragment
  double length;       // of the fragment
  bool examined;       // one of its nodes
  bool selected;       // its last three nodes
};

class SessionNoise : public SessionNavigate, public ::testing::WithParamInterface<NoiseRow> {};

TEST_P(SessionNoise, ShortLooseFragmentsAreSelected) {
  const NoiseRow row = GetParam();
  tulk::model_state st = neuron();
  std::vector<tulk::node_id> ids{10};
  std::vector<tulk::node_attr> pts{tulk::node_attr(10.0, 0.0, 0.0, 1.0, 3)};
  for (std::size_t i = 1; i < row.points; ++i) {
    ids.push_back(static_cast<tulk::node_id>(100 + i));
    tulk::node_attr a(10.0 + row.length * double(i) / double(row.points - 1), 0.0, 0.0, 1.0, 3);
    if (row.examined && i == 2) a.misc |= tulk::misc_examined;
    pts.push_back(a);
  }
  st.edges.push_back({ids, pts});
  // Two long arms make 10 a branch vertex.
  st.edges.push_back({{10, 20}, {pts[0], tulk::node_attr(10.0, 30.0, 0.0, 1.0, 3)}});
  st.edges.push_back({{10, 21}, {pts[0], tulk::node_attr(10.0, -30.0, 0.0, 1.0, 3)}});
  open_model(st);
  on_gui([&] { session->select_noise("10 5"); });
  std::vector<tulk::node_id> got;
  for (const auto& [n, a] : session->node_selection()) got.push_back(n);
  if (row.selected)
    EXPECT_EQ(got, (std::vector<tulk::node_id>{101, 102, 103}));
  else
    EXPECT_TRUE(got.empty()) << got.size();
  // The target is emptied either way.
  EXPECT_EQ(session->target().flags, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fragments, SessionNoise,
                         ::testing::Values(NoiseRow{"Short", 4, 3, false, true},
                                           NoiseRow{"Examined", 4, 3, true, false},
                                           NoiseRow{"ElevenPoints", 11, 3, false, false},
                                           NoiseRow{"LengthSix", 4, 6, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionNavigate, SelectNoiseWithoutTwoNumbersChangesNothing) {
  open_model(neuron());
  for (const char* text : {"abc", "10", ""}) {
    SCOPED_TRACE(text);
    const Position before = session->target();
    const auto lines = debug([&] { session->select_noise(text); });
    EXPECT_TRUE(wrong_input(lines));
    EXPECT_EQ(session->target().position, before.position);
    EXPECT_EQ(session->target().flags, before.flags);
  }
}

}  // namespace
