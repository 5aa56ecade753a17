// Examine, the error annotations, the neuron commands and Refresh against
// the real server on the chain 1-2-3-4 and the chain 5-6: what the user
// does reaches the repository as one commit of the right kind each, and
// another user's commit reaches the session by Refresh.
#include <gtest/gtest.h>

#include "session-testing.hh"

namespace {

using namespace fix_testing;
using tulk::edge_model;
using tulk::node_id;
using tulk::fix::Position;

// Runs a session as ann against a live server and checks each command from two sides: the
// session's own model, and the commit records the server hands to a separate connection. SetUp
// commits two chains as root, which become records 0 and 1, so what a test causes starts at index
// 2. The tests go through command(), which returns once the model's prelock is back at 0, and only
// then read properties or ask the server.
class SessionEditingServer : public SessionServer {
 protected:
  void SetUp() override {
    SessionServer::SetUp();
    srv.start();
    auto c = server_testing::open_repo(srv.port, "root", kRootPw, "brain");
    tulk::delta<tulk::add_edge_> a;
    for (int i = 1; i <= 4; ++i) a.nodes.emplace_back(10.0 * i, 10.0, 10.0, 1.0, 3);
    // The first ids are asserted because the tests name nodes by number: four points from 1, then
    // two points from 5.
    ASSERT_EQ(c->commit(a).nid0, 1u);
    ASSERT_EQ(c->commit(tulk::delta<tulk::add_edge_>{{}, {}, {{60, 10, 10}, {70, 10, 10}}}).nid0, 5u);
    make_session("ann", kAnnPw);
    login();
    ASSERT_TRUE(wait_loaded()) << calls();
    // wait_loaded also returns on a critical box, so reaching Ready has to be checked separately.
    ASSERT_EQ(session->stage(), SessionStage::Ready) << calls();
    on_gui([&] {
      session->goto_position("@1");
      session->set_target(vertex(4));
    });
  }
  Position vertex(node_id n) {
    auto r = session->model().lock_read();
    return Position::at(edge_model::position::of_vertex(n), r._vertices.at(n).attr);
  }
  Position inner(node_id n) {
    auto r = session->model().lock_read();
    const auto p = r._nodes.at(n);
    return Position::at(p, r._edges.at(p.edge).points.at(p.index()));
  }
  void command(const std::function<void()>& fn) {
    on_gui(fn);
    ASSERT_TRUE(loops.run_until([&] { return session->prelock_model() == 0; })) << calls();
    ASSERT_FALSE(window->has("critical_error")) << calls();
  }
  // "(none)" means the property is absent; an empty string means it is there without a value, as
  // after a plain "error" or "root".
  std::string prop(node_id n, const std::string& key) {
    auto r = session->model().lock_read();
    const auto it = r._props.find({n, key});
    return it == r._props.end() ? "(none)" : it->second;
  }
  // The kinds and authors of the repository's commits from number `from`.
  std::vector<std::pair<tulk::delta_type, std::string>> server_commits(std::uint64_t from) {
    auto c = server_testing::open_repo(srv.port, "root", kRootPw, "brain");
    std::vector<std::pair<tulk::delta_type, std::string>> out;
    // Asks for as many records as the session counts itself. With a body count of 3 and `from` 2,
    // one pair comes back.
    const auto recs = c->catch_up(session->history().body_count());
    for (std::size_t i = from; i < recs.size(); ++i) out.emplace_back(recs[i].info.type, recs[i].info.who);
    return out;
  }
};

TEST_F(SessionEditingServer, ExamineProofreadsTheChainOnce) {
  command([&] { session->tracing_examine(); });
  {
    auto r = session->model().lock_read();
    EXPECT_TRUE(r._vertices.at(1).attr.examined());
    EXPECT_TRUE(r._vertices.at(4).attr.examined());
    // Nodes 2 and 3 lie inside the edge, so their examined mark is on the edge's points, not in
    // the vertex table that holds 1 and 4.
    for (node_id n : {2u, 3u}) {
      const auto p = r._nodes.at(n);
      EXPECT_TRUE(r._edges.at(p.edge).points.at(p.index()).examined()) << n;
    }
    EXPECT_EQ(tulk::fix::node_at(session->current(), r), 4u);
  }
  EXPECT_EQ(server_commits(2), (std::vector<std::pair<tulk::delta_type, std::string>>{
                                   {tulk::delta_type::proofread_, "ann"}}));
  // Back at 1 with the target on 4: all examined, nothing more is sent.
  on_gui([&] {
    session->goto_position("@1");
    session->set_target(vertex(4));
  });
  command([&] { session->tracing_examine(); });
  // Two set-up commits and the one proofread_; the second Examine added none.
  EXPECT_EQ(session->history().body_count(), 3u);
  EXPECT_EQ(session->target().flags, 0u);
}

TEST_F(SessionEditingServer, ReportThenResolveAnError) {
  command([&] { session->report_error(""); });
  EXPECT_EQ(prop(4, "error"), "");
  // Sends nothing, so the server's list below goes straight from add_prop_ to chg_prop_.
  command([&] { session->report_error("fixed"); });  // already reported
  command([&] { session->resolve_error("wontfix"); });
  EXPECT_EQ(prop(4, "error"), "wontfix");
  EXPECT_EQ(server_commits(2), (std::vector<std::pair<tulk::delta_type, std::string>>{
                                   {tulk::delta_type::add_prop_, "ann"}, {tulk::delta_type::chg_prop_, "ann"}}));
}

TEST_F(SessionEditingServer, CreateRenameAndRemoveANeuron) {
  command([&] { session->raise_node(); });
  EXPECT_EQ(prop(4, "raise"), "");
  command([&] { session->create_neuron("Alpha"); });
  EXPECT_EQ(prop(4, "root"), "Alpha");
  // Rename and remove act on the neuron selected in the list, not on the target, so node 4 must be
  // selected first.
  on_gui([&] { session->select_node(4); });
  command([&] { session->rename_neuron("Beta"); });
  EXPECT_EQ(prop(4, "root"), "Beta");
  command([&] { session->remove_neuron(); });
  EXPECT_EQ(prop(4, "root"), "(none)");
  // Removing the neuron takes only the "root" property: the earlier "raise" and all six nodes
  // stay.
  EXPECT_EQ(prop(4, "raise"), "");
  EXPECT_EQ(session->model().lock_read()._nodes.size(), 6u);
  using tulk::delta_type;
  EXPECT_EQ(server_commits(2),
            (std::vector<std::pair<delta_type, std::string>>{{delta_type::add_prop_, "ann"},
                                                             {delta_type::add_prop_, "ann"},
                                                             {delta_type::chg_prop_, "ann"},
                                                             {delta_type::del_patch_, "ann"}}));
}

TEST_F(SessionEditingServer, RefreshBringsInAnotherUsersErrorToResolve) {
  {
    auto c = server_testing::open_repo(srv.port, "root", kRootPw, "brain");
    tulk::delta<tulk::add_prop_> e;
    e.link = {4, 0};
    e.prop = "error";
    c->catch_up(2);
    ASSERT_NE(c->commit(e).nid0, 0u);
  }
  // The error is on the server but not yet in this session's model, so there is nothing to resolve
  // and the prelock stays at 0.
  on_gui([&] { session->resolve_error("fixed"); });
  EXPECT_EQ(session->prelock_model(), 0) << "not in the model yet";
  command([&] { session->view_refresh(); });
  EXPECT_EQ(prop(4, "error"), "");
  EXPECT_EQ(session->history().body_count(), 3u);
  command([&] { session->resolve_error("fixed"); });
  EXPECT_EQ(prop(4, "error"), "fixed");
  // Counting starts at 3 to pass over root's own error commit, which is record 2.
  EXPECT_EQ(server_commits(3), (std::vector<std::pair<tulk::delta_type, std::string>>{
                                   {tulk::delta_type::chg_prop_, "ann"}}));
}

}  // namespace
