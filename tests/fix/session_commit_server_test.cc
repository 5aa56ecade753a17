// The commit round trip against the real server: clear_end_state removes
// the end state that another client set, as one del_patch_ by the user,
// and the repository no longer holds it.
#include <gtest/gtest.h>

#include <algorithm>

#include "session-testing.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace fix_testing;
using tulk::edge_model;
using tulk::fix::Position;

TEST_F(SessionServer, ClearEndStateReachesTheServerOnceAndTheStateIsGone) {
  srv.start();
  tulk::node_id end = 0;
  {
    auto c = server_testing::open_repo(srv.port, "root", kRootPw, "brain");
    tulk::delta<tulk::add_edge_> e;
    for (int i = 0; i < 4; ++i) e.nodes.emplace_back(10.0 + i, 10.0, 10.0, 1.0, 3);
    const auto r = c->commit(e);
    ASSERT_NE(r.nid0, 0u);
    end = r.nid0 + 3;
    tulk::delta<tulk::add_prop_> p;
    p.link = {end, 0};
    p.prop = "state=end";
    ASSERT_NE(c->commit(p).nid0, 0u);
  }
  make_session("ann", kAnnPw);
  login();
  ASSERT_TRUE(wait_loaded()) << calls();
  ASSERT_FALSE(has_box()) << calls();
  Position tgt;
  {
    auto r = session->model().lock_read();
    ASSERT_TRUE(r._props.contains(tulk::prop_id{end, "state"}));
    tgt = Position::at(edge_model::position::of_vertex(end), r._vertices.at(end).attr);
  }
  const auto lines = tulk_test::capture_debug([&] {
    on_gui([&] { session->set_target(tgt); });
    on_gui([&] { session->clear_end_state(); });
    ASSERT_TRUE(loops.run_until([&] { return session->prelock_model() == 0; })) << calls();
  });
  EXPECT_FALSE(window->has("critical_error")) << calls();
  EXPECT_FALSE(session->model().lock_read()._props.contains(tulk::prop_id{end, "state"}));
  EXPECT_EQ(session->history().body_count(), 3u);
  // "commit res: " with the first node id, the number and the count run
  // together (no new nodes: the next free id), then "prepare ok".
  const auto res = std::find(lines.begin(), lines.end(), "commit res: " + std::to_string(end + 1) + "20");
  EXPECT_NE(res, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_NE(std::find(res, lines.end(), "prepare ok"), lines.end()) << ::testing::PrintToString(lines);
  // The server holds one del_patch_ by ann, and the state no more.
  auto c = server_testing::open_repo(srv.port, "root", kRootPw, "brain");
  const auto recs = c->catch_up(3);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].info.type, tulk::delta_type::del_patch_);
  EXPECT_EQ(recs[2].info.who, "ann");
  c.reset();
  std::weak_ptr<session_type> weak = session;
  session.reset();
  loops.run_until([&] { return weak.expired(); }, std::chrono::seconds(5));
  srv.stop();
  srv.start();
  auto again = server_testing::open_repo(srv.port, "root", kRootPw, "brain");
  const auto view = server_testing::view_of(again->get(again->api.get_model(again->end)).file);
  for (const auto& [n, prop] : view.props) EXPECT_FALSE(n == end && prop.starts_with("state")) << prop;
}

}  // namespace
