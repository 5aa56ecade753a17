// The tracing and editing commands against the real server: Connect on a
// cube the session downloads from an NRRD global channel (attempts,
// superseding, the reader count, a one-voxel search), Extend, Branch and
// Attach committing the shown path, End and End as, and Delete of a
// stretch and of a selection.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "corelib/cube.hh"
#include "session-testing.hh"
#include "testutil/debug-lines.hh"

namespace {

using namespace fix_testing;
using tulk::node_attr;
using tulk::node_id;
using tulk::fix::Position;
using tulk::fix::ViewMode;

constexpr const char* kGlobalCatalog = "[G]\nlocation=g.nrrd\nsize=32 32 32\n";

// A bright tube along x at y = z = 16 in a dim 32^3 u8 volume.
std::string tube_nrrd() {
  tulk::cube c(tulk::cube_type::u8, {32, 32, 32});
  for (std::uint32_t z = 0; z < 32; ++z)
    for (std::uint32_t y = 0; y < 32; ++y) {
      char* row = c.data() + z * c.zstride() + y * c.ystride();
      for (std::uint32_t x = 0; x < c.ystride(); ++x)
        row[x] = static_cast<char>(y >= 15 && y <= 17 && z >= 15 && z <= 17 ? 250 : 10);
    }
  std::ostringstream os;
  tulk::nrrd_output out(os, false);
  out.finish(c);
  return os.str();
}

node_attr on_tube(double x) { return node_attr(x, 16.5, 16.5); }

// A 16^3 u8 tile of a dim volume, as NRRD bytes.
std::string tile_nrrd() {
  tulk::cube c(tulk::cube_type::u8, {16, 16, 16});
  std::memset(c.data(), 10, c.zstride() * 16);
  std::ostringstream os;
  tulk::nrrd_output out(os, false);
  out.finish(c);
  return os.str();
}

class SessionTracing : public SessionServer {
 protected:
  void SetUp() override {
    SessionServer::SetUp();
    tulk_test::write_file(srv.conf / "DATA" / "brain.catalog", kGlobalCatalog);
    std::filesystem::create_directories(srv.conf / "DATA" / "brain");
    tulk_test::write_file(srv.conf / "DATA" / "brain" / "g.nrrd", tube_nrrd());
    srv.start();
    // Chain 1-2-3-4 from x = 4 to 16 and chain 5-6 from x = 24 to 28.
    auto c = server_testing::open_repo(srv.port, "root", kRootPw, "brain");
    ASSERT_NE(c->commit(tulk::delta<tulk::add_edge_>{{}, {}, {on_tube(4), on_tube(8), on_tube(12), on_tube(16)}})
                  .nid0,
              0u);
    ASSERT_NE(c->commit(tulk::delta<tulk::add_edge_>{{}, {}, {on_tube(24), on_tube(28)}}).nid0, 0u);
    if (as_root)
      make_session("root", kRootPw);
    else
      make_session("ann", kAnnPw);
    login();
    ASSERT_TRUE(wait_loaded()) << calls();
    ASSERT_EQ(session->stage(), SessionStage::Ready) << calls();
  }

  // The current position on node n, with the cube around it loaded.
  void go_to(node_id n) {
    on_gui([&] { session->goto_position("@" + std::to_string(n)); });
    // The cube around the new position, not one still arriving from
    // before the jump: Connect waits for the view's cube to settle.
    ASSERT_TRUE(loops.run_until(
        [&] { return session->cube_loaded(ViewMode::global) && !session->cube_loading()[0]; }))
        << calls();
  }
  Position node_pos(node_id n) {
    auto r = session->model().lock_read();
    return tulk::fix::locate_node(Position{}, n, r);
  }
  void target(const Position& p) {
    on_gui([&] { session->set_target(p); });
  }
  static Position free_at(const node_attr& a) { return Position{0, a.ipos[0], a.ipos[1], a.ipos[2], 1}; }
  // Runs Connect and waits until every search has ended.
  void connect() {
    on_gui([&] { session->tracing_connect(); });
    ASSERT_TRUE(loops.run_until([&] { return session->prelock_model() == 0; }));
  }
  // Runs a command and waits until its commit has ended.
  void command(const std::function<void()>& fn) {
    on_gui(fn);
    ASSERT_TRUE(loops.run_until([&] { return session->prelock_model() == 0 && session->prelock_path() == 0; }))
        << calls();
    ASSERT_FALSE(window->has("critical_error")) << calls();
  }
  bool as_root = false;  // patches are for the lowest tiers only

  std::size_t node_count() { return session->model().lock_read()._nodes.size(); }
  std::string prop(node_id n, const std::string& key) {
    auto r = session->model().lock_read();
    const auto it = r._props.find({n, key});
    return it == r._props.end() ? "(none)" : it->second;
  }
  node_id current_node() {
    auto r = session->model().lock_read();
    return tulk::fix::node_at(session->current(), r);
  }
  node_id target_node() {
    auto r = session->model().lock_read();
    return tulk::fix::node_at(session->target(), r);
  }
};

TEST_F(SessionTracing, ConnectAttemptsCountUpBetweenTheSamePositionsOnly) {
  go_to(4);
  target(free_at(on_tube(21)));
  for (std::uint32_t want : {0u, 1u, 2u}) {
    connect();
    ASSERT_TRUE(session->connect_job());
    EXPECT_EQ(session->connect_job()->attempt, want);
    EXPECT_GE(session->path().nodes.size(), 2u);
    EXPECT_EQ(session->path().left, (tulk::link_id{4, 0}));
  }
  target(free_at(on_tube(22)));
  connect();
  EXPECT_EQ(session->connect_job()->attempt, 0u);
}

// The catalog names no range: the first cube's type gives it, and the view
// draws with it (before, lo = hi = 0 drew every voxel saturated).
TEST_F(SessionTracing, AChannelWithoutARangeDrawsWithItsTypesWholeRange) {
  go_to(1);
  EXPECT_EQ(session->view_xfuncs()[0], (std::array<double, 2>{0, 1}));
}

TEST_F(SessionTracing, ConnectWithoutATargetDoesNothing) {
  go_to(4);
  target(Position{});
  ASSERT_EQ(session->target().flags, 0u);
  on_gui([&] { session->tracing_connect(); });
  EXPECT_FALSE(session->connect_job());
  EXPECT_EQ(session->prelock_model(), 0);
  EXPECT_TRUE(session->path().nodes.empty());
}

TEST_F(SessionTracing, ASecondConnectSupersedesTheFirst) {
  go_to(4);
  target(free_at(on_tube(21)));
  connect();  // attempt 0: the seeded search
  const auto seeded = session->path();
  connect();  // attempt 1
  std::shared_ptr<const tulk::fix::ConnectJob> first;
  on_gui([&] {
    session->tracing_connect();  // attempt 2: the straight line
    first = session->connect_job();
    session->tracing_connect();  // attempt 3: the seeded search again
    EXPECT_EQ(session->prelock_model(), 2) << "one reader per running search";
  });
  EXPECT_EQ(first->cancelled.load(), 1);
  EXPECT_EQ(first->attempt, 2u);
  ASSERT_TRUE(loops.run_until([&] { return session->prelock_model() == 0; }));
  EXPECT_EQ(session->connect_job()->attempt, 3u);
  EXPECT_EQ(session->path(), seeded) << "only the newest search's path shows";
}

TEST_F(SessionTracing, AOneVoxelSearchEmptiesThePathButKeepsItsLinks) {
  go_to(4);
  target(free_at(on_tube(21)));
  connect();
  ASSERT_GE(session->path().nodes.size(), 2u);
  const auto links = std::pair{session->path().left, session->path().right};
  // The target in the current node's voxel.
  target(free_at(node_attr(16.6, 16.6, 16.6)));
  connect();
  EXPECT_TRUE(session->path().nodes.empty());
  EXPECT_EQ(std::pair(session->path().left, session->path().right), links);
  EXPECT_EQ(session->state(session->_can_extend), 0);
}

TEST_F(SessionTracing, ExtendIntoFreeSpaceGoesOnFromTheLastNewNode) {
  go_to(4);
  target(free_at(on_tube(21)));
  connect();
  const std::size_t n = session->path().nodes.size();
  ASSERT_GE(n, 2u);
  const std::size_t before = node_count();
  command([&] { session->tracing_extend(); });
  EXPECT_EQ(node_count(), before + n - 1);
  EXPECT_TRUE(session->path().nodes.empty());
  EXPECT_EQ(session->target().flags, 0u) << "target cleared";
  // The last node of the path, which is new: the newest node id.
  auto r = session->model().lock_read();
  node_id newest = 0;
  for (const auto& [id, p] : r._nodes) newest = std::max(newest, id);
  EXPECT_EQ(tulk::fix::node_at(session->current(), r), newest);
}

TEST_F(SessionTracing, BranchFromANodeStaysThere) {
  go_to(4);
  target(free_at(on_tube(21)));
  connect();
  command([&] { session->tracing_branch(); });
  EXPECT_EQ(current_node(), 4u);
  EXPECT_EQ(session->target().flags, 0u);
  EXPECT_TRUE(session->path().nodes.empty());
}

class SessionTracingRoot : public SessionTracing {
 protected:
  SessionTracingRoot() { as_root = true; }
};

TEST_F(SessionTracingRoot, AttachCommitsAPatchRootedAtTheRightEnd) {
  go_to(4);
  target(node_pos(5));
  connect();
  ASSERT_EQ(session->path().right, (tulk::link_id{5, 0}));
  const std::size_t n = session->path().nodes.size();
  command([&] { session->tracing_attach(40); });
  EXPECT_EQ(current_node(), 4u);
  EXPECT_EQ(target_node(), 5u);
  EXPECT_TRUE(session->path().nodes.empty());
  // The patch's last node is its root, of type 31, not joined to node 5.
  auto r = session->model().lock_read();
  node_id root = 0;
  for (const auto& [pid, value] : r._props)
    if (pid.key == "root") root = pid.node;
  ASSERT_NE(root, 0u);
  EXPECT_EQ(r._props.find({root, "root"})->second, "attach@5");
  EXPECT_EQ(r._vertices.at(root).attr.type(), 31u);
  EXPECT_EQ(r._nodes.size(), 6 + n - 1);
}

TEST_F(SessionTracing, ExtendBetweenTwoNodesEndsOnTheRightOne) {
  go_to(4);
  target(node_pos(5));
  connect();
  ASSERT_EQ(session->path().left, (tulk::link_id{4, 0}));
  ASSERT_EQ(session->path().right, (tulk::link_id{5, 0}));
  command([&] { session->tracing_extend(); });
  EXPECT_EQ(current_node(), 5u);
  EXPECT_EQ(session->target().flags, 0u);
}

TEST_F(SessionTracing, ARefusedAttachEmptiesThePathWithoutAMessage) {
  // Patches are refused to tier 2: the server answers NO.
  go_to(4);
  target(node_pos(5));
  connect();
  const std::size_t before = node_count();
  command([&] { session->tracing_attach(3); });
  EXPECT_TRUE(session->path().nodes.empty());
  EXPECT_EQ(node_count(), before);
  EXPECT_FALSE(window->has("critical_error")) << calls();
  EXPECT_EQ(session->state(session->_can_extend), 0);
}

TEST_F(SessionTracing, AttachIsOffForAFreeRightEnd) {
  go_to(4);
  target(free_at(on_tube(21)));
  connect();
  ASSERT_GE(session->path().nodes.size(), 2u);
  EXPECT_EQ(session->state(session->_can_attach), 0);
  const std::size_t before = node_count();
  on_gui([&] { session->tracing_attach(3); });
  EXPECT_EQ(session->prelock_model(), 0);
  EXPECT_EQ(node_count(), before);
}

TEST_F(SessionTracing, EndCommitsOnceOnALeafThenMovesOn) {
  go_to(1);
  command([&] { session->tracing_end(); });
  EXPECT_EQ(prop(1, "state"), "end");
  EXPECT_EQ(current_node(), 1u) << "no fix: the current node stays";
  const auto hist = session->history().tail_tip();
  on_gui([&] { session->set_autosel_len(30); });
  command([&] { session->tracing_end(); });
  EXPECT_EQ(session->history().tail_tip(), hist) << "no second commit";
  EXPECT_EQ(prop(1, "state"), "end");
  // Moved on to the next unexamined node, node 1 itself, and selected the
  // chain from there.
  EXPECT_EQ(current_node(), 1u);
  EXPECT_EQ(session->target().flags, 0u);
  std::vector<std::uint32_t> sel;
  for (const auto& [n, a] : session->node_selection()) sel.push_back(n);
  EXPECT_EQ(sel, (std::vector<std::uint32_t>{2, 3, 4, 1}));
}

TEST_F(SessionTracing, EndOnAnInnerNodeCommitsNothingAndEndAsWritesItsText) {
  go_to(2);
  const auto hist = session->history().tail_tip();
  command([&] { session->tracing_end(); });
  EXPECT_EQ(session->history().tail_tip(), hist);
  EXPECT_EQ(prop(2, "state"), "(none)");
  go_to(6);
  command([&] { session->tracing_end_as(""); });
  EXPECT_EQ(prop(6, "state"), "");
  go_to(5);
  command([&] { session->tracing_end_as("Tangle"); });
  EXPECT_EQ(prop(5, "state"), "Tangle");
}

TEST_F(SessionTracing, DeleteTheStretchBetweenTwoLeaves) {
  go_to(1);
  target(node_pos(4));
  ASSERT_EQ(session->state(session->_can_delete), 1);
  command([&] { session->tracing_delete(); });
  auto r = session->model().lock_read();
  for (node_id n : {1u, 2u, 3u, 4u}) EXPECT_FALSE(r._nodes.contains(n)) << n;
  EXPECT_TRUE(r._nodes.contains(5));
  EXPECT_TRUE(r._nodes.contains(6));
}

TEST_F(SessionTracing, DeleteTellsItsStretchAndNodesInDebugLines) {
  go_to(1);
  target(node_pos(4));
  std::vector<std::string> lines = tulk_test::capture_debug([&] { command([&] { session->tracing_delete(); }); });
  std::vector<std::string> mine;
  for (const auto& l : lines)
    if (l.starts_with("del ")) mine.push_back(l);
  ASSERT_EQ(mine.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(mine[0].starts_with("del edge: ")) << mine[0];
  EXPECT_TRUE(mine[0].ends_with(":0.3") || mine[0].ends_with(":3.0")) << mine[0];
  const std::vector<std::string> nodes(mine.begin() + 1, mine.end());
  EXPECT_EQ(nodes, (std::vector<std::string>{"del node: 1", "del node: 1", "del node: 2", "del node: 3", "del node: 4",
                                             "del node: 4"}));
}

TEST_F(SessionTracing, ExtendTellsItsStartEvenWhenItCannotStart) {
  go_to(4);
  auto lines = tulk_test::capture_debug([&] { on_gui([&] { session->tracing_extend(); }); });
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start_extend"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "finish_extend"), 0);
  target(free_at(on_tube(21)));
  connect();
  lines = tulk_test::capture_debug([&] { command([&] { session->tracing_branch(); }); });
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "start_branch"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "finish_branch"), 1);
}

TEST_F(SessionTracing, DeleteASelectionEmptiesIt) {
  go_to(1);
  // The short chain 5-6 is a noise stretch with open ends.
  on_gui([&] { session->select_noise("2 10"); });
  ASSERT_FALSE(session->node_selection().empty()) << calls();
  command([&] { session->tracing_delete(); });
  EXPECT_TRUE(session->node_selection().empty());
  auto r = session->model().lock_read();
  EXPECT_FALSE(r._nodes.contains(5));
  EXPECT_FALSE(r._nodes.contains(6));
  EXPECT_TRUE(r._nodes.contains(1));
}

// With a close-up channel of 16^3 tiles, the automatic selection after an
// End that moves on stops at the first node outside the loaded block.
class SessionCloseup : public SessionServer {
 protected:
  void SetUp() override {
    SessionServer::SetUp();
    tulk_test::write_file(srv.conf / "DATA" / "brain.catalog",
                          std::string(kGlobalCatalog) +
                              "[B]\npattern=c_<u$x>_<u$y>_<u$z>.nrrd\nsize=64 64 64\ncubesize=16 16 16\n");
    std::filesystem::create_directories(srv.conf / "DATA" / "brain");
    tulk_test::write_file(srv.conf / "DATA" / "brain" / "g.nrrd", tube_nrrd());
    const std::string tile = tile_nrrd();
    for (int z = 0; z < 64; z += 16)
      for (int y = 0; y < 64; y += 16)
        for (int x = 0; x < 64; x += 16)
          tulk_test::write_file(srv.conf / "DATA" / "brain" /
                                    ("c_" + std::to_string(x) + "_" + std::to_string(y) + "_" + std::to_string(z) + ".nrrd"),
                                tile);
    srv.start();
    // Nodes 1 .. 30 from x = 2 to 60, the first five examined.
    tulk::delta<tulk::add_edge_> chain{{}, {}, {}};
    for (int k = 0; k < 30; ++k) {
      node_attr a(2.0 + 2 * k, 8.5, 8.5);
      if (k < 5) a.misc |= tulk::misc_examined;
      chain.nodes.push_back(a);
    }
    auto c = server_testing::open_repo(srv.port, "root", kRootPw, "brain");
    ASSERT_NE(c->commit(chain).nid0, 0u);
    make_session("ann", kAnnPw);
    login();
    ASSERT_TRUE(wait_loaded()) << calls();
  }
};

TEST_F(SessionCloseup, TheSelectionStopsAtTheFirstNodeOutsideTheBlock) {
  on_gui([&] {
    session->set_autosel_len(30);
    session->activate_closeup_view();  // the close-up block is fetched in the mixed view
    session->goto_position("@6");
  });
  ASSERT_TRUE(loops.run_until([&] { return session->cube_loaded(ViewMode::closeup); })) << calls();
  // Not a terminal: End moves on to the frontier between the examined and
  // the unexamined nodes, whose forward walk leaves the block [0, 32] at
  // x = 34 (without the block it would go on to x = 42, len from there).
  on_gui([&] { session->tracing_end(); });
  ASSERT_TRUE(loops.run_until([&] { return session->prelock_model() == 0; }));
  auto r = session->model().lock_read();
  const node_id cur = tulk::fix::node_at(session->current(), r);
  ASSERT_TRUE(cur == 5u || cur == 6u) << cur;
  EXPECT_EQ(tulk::fix::node_at(session->target(), r), 17u) << "x = 34, the first node outside the block";
}

}  // namespace
