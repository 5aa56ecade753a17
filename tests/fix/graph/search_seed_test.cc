// Seed selection: the general draw over every candidate, the debug line,
// and open errors first with their neighbourhood test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "fix/graph/graph-search.hh"
#include "search-testing.hh"

namespace {

using namespace search_testing;

// The debug switch is read once, at the first debug line.
const bool debug_on = (setenv("TULK_DEBUG", "1", 1), true);

// Edge 1-101..104-2 examined up to 102, edge 50-151-51 all examined with
// ends done, and vertex 1 and 2 open: candidates 103, 1 and 2.
snapshot draw_fixture() {
  return {{run(between(1, 101, 4, 2), {0, 0, 0}, {5, 0, 0}, "xxx..."), run({50, 151, 51}, {0, 9, 0}, {2, 9, 0}, "xxx")},
          {{50, "state=end"}, {51, "state=end"}}};
}

TEST(SearchSeed, EverySeedReachesACandidateAndSeedPlusNIsTheSame) {
  ASSERT_TRUE(debug_on);
  edge_model m;
  build(m, draw_fixture());
  auto r = m.lock_read();
  // The edge's first unexamined node is 103 from vertex 1's side, or the
  // unexamined end 2 when it runs the other way.
  const auto& e = r._edges.at(r._nodes.at(103).edge);
  const node_id first_open = e.left == 1 ? node_id{103} : node_id{2};
  const std::set<node_id> want = {first_open, 1, 2};
  std::set<node_id> got;
  const std::size_t n = 3;
  for (std::uint64_t seed = 0; seed < n; ++seed) {
    node_id c = 0;
    const std::string err = stderr_of([&] { c = tulk::get_seed_pos_random(r, false, seed); });
    got.insert(c);
    EXPECT_NE(err.find("2random seed " + std::to_string(static_cast<std::uint32_t>(c)) + "/3\n"), std::string::npos)
        << err;
    EXPECT_EQ(tulk::get_seed_pos_random(r, false, seed + n), c);
    EXPECT_EQ(tulk::get_seed_pos_random(r, false, seed + 1000 * n), c);
  }
  EXPECT_EQ(got, want);
}

TEST(SearchSeed, NoWorkGivesZeroAndNoOutput) {
  edge_model m;
  build(m, {{run({1, 11, 2}, {0, 0, 0}, {2, 0, 0}, "xxx")}, {{1, "state=end"}, {2, "state=end"}, {11, "error=fixed"}}});
  auto r = m.lock_read();
  for (bool errors : {false, true}) {
    node_id c = 9;
    EXPECT_EQ(stderr_of([&] { c = tulk::get_seed_pos_random(r, errors, 7); }), "");
    EXPECT_EQ(c, node_id{0});
  }
  edge_model empty;
  auto e = empty.lock_read();
  EXPECT_EQ(tulk::get_seed_pos_random(e, true, 0), node_id{0});
}

TEST(SearchSeed, WhileRaisedOnlyRaisedNeuronsAreDrawn) {
  edge_model m;
  auto s = draw_fixture();
  s.edges[1] = run({50, 151, 51}, {0, 9, 0}, {2, 9, 0}, "x.x");
  s.props = {{50, "root=B"}, {50, "state=end"}, {51, "state=end"}, {151, "raise="}};
  build(m, s);
  auto r = m.lock_read();
  for (std::uint64_t seed = 0; seed < 5; ++seed) EXPECT_EQ(tulk::get_seed_pos_random(r, false, seed), node_id{151});
}

// An open error on examined node 11 at (5, 0, 0) with everything around it
// done, and a finished edge 90-91 whose node 90 lies `off` away on every
// axis; 90 unexamined when `open`.
snapshot error_fixture(double off, bool open, std::string_view own = "xxx") {
  return {{run({1, 11, 2}, {4, 0, 0}, {6, 0, 0}, own),
           run({90, 91}, {5 + off, off, off}, {300, 300, 300}, open ? ".x" : "xx")},
          {{1, "state=end"}, {2, "state=end"}, {90, "state=end"}, {91, "state=end"}, {11, "error="}}};
}

TEST(SearchSeed, ErrorsFirstAndTheirNeighbourhood) {
  struct row {
    const char* name;
    snapshot model;
    node_id want;
    bool drawn;  // by the general draw, which prints its line
  };
  const double step = 1.0 / 1024;
  const row rows[] = {
      {"nothing left around the error", error_fixture(40, false), 11, false},
      {"an unexamined node at exactly 40 on every axis rejects it", error_fixture(40, true), 90, true},
      {"one fixed-point unit further it does not", error_fixture(40 + step, true), 11, false},
      {"an error on its own unexamined node is rejected", error_fixture(100, false, "x.x"), 11, true},
  };
  for (const row& x : rows) {
    edge_model m;
    build(m, x.model);
    auto r = m.lock_read();
    for (std::uint64_t seed : {0u, 1u, 2u, 3u}) {
      node_id got = 0;
      const std::string err = stderr_of([&] { got = tulk::get_seed_pos_random(r, true, seed); });
      EXPECT_EQ(got, x.want) << x.name << " seed " << seed;
      EXPECT_EQ(err.find("2random seed ") != std::string::npos, x.drawn) << x.name << " seed " << seed;
    }
  }
}

}  // namespace
