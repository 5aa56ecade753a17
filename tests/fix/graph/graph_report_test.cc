// The graph report, byte for byte.
#include <gtest/gtest.h>

#include "fix/graph/graph-search.hh"
#include "search-testing.hh"

namespace {

using namespace search_testing;

// Each call loads a model of its own, so no state carries over between tests. The view r has to
// outlive get_graph_details, which reads the graph through it.
std::string report(const snapshot& s) {
  edge_model m;
  build(m, s);
  auto r = m.lock_read();
  return tulk::get_graph_details(r);
}

TEST(GraphReport, TheEmptyModel) {
  edge_model m;
  auto r = m.lock_read();
  // With no nodes the example lines are a bare "Eg": the comma belongs to each listed id, not to
  // the heading.
  EXPECT_EQ(tulk::get_graph_details(r),
            "Proofreading: 0/0\nEg\nTerminal states: 0/0\nEg\nBad term annot:\n\nAll roots (N=0):\n\nAll logs (N=0):\n");
}

TEST(GraphReport, ThePartsExample) {
  // The marks "x..xx" go with ids 1, 11, 12, 13, 2 in order, so 11 and 12 are unexamined: 2/5.
  // Vertex 1 has its state, which leaves 2 open: 1/2.
  EXPECT_EQ(report({{run({1, 11, 12, 13, 2}, {0, 0, 0}, {4, 0, 0}, "x..xx")}, {{1, "root=cell-A"}, {1, "state=end"}}}),
            "Proofreading: 2/5\nEg, 11, 12\nTerminal states: 1/2\nEg, 2\nBad term annot:\n\nAll roots (N=1):\n"
            "@1=cell-A\n\nAll logs (N=0):\n");
}

TEST(GraphReport, ExamplesStopAtTenAndEdgeInteriorsComeFirst) {
  // 15 unexamined: 13 interior nodes and the two ends.
  const std::string text = report({{run(between(1, 101, 13, 2), {0, 0, 0}, {14, 0, 0})}, {}});
  // Interior ids 101 to 110 use up the ten places, so neither 111 to 113 nor the ends 1 and 2 are
  // listed.
  EXPECT_EQ(text.substr(0, text.find("\nTerminal")),
            "Proofreading: 15/15\nEg, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110");
}

TEST(GraphReport, IsolatedVerticesMisplacedStatesAndLogs) {
  snapshot s;
  // A branch at 3: edges 1-11-3, 3-12-2, 3-4; 12 isolated vertices.
  s.edges = {run({1, 11, 3}, {0, 0, 0}, {2, 0, 0}, "xxx"), run({3, 12, 2}, {2, 0, 0}, {4, 0, 0}, "xxx"),
             run({3, 4}, {2, 0, 0}, {2, 3, 0}, "xx")};
  // A run of one id makes a vertex without edges.
  for (std::uint32_t i = 0; i < 12; ++i) s.edges.push_back(run({200 + i}, {0, 10.0 + i, 0}, {0, 10.0 + i, 0}, "x"));
  s.props = {{11, "state=end"}, {3, "state=end"}, {1, "state=end"}};
  s.logs = {"first", "second"};
  const std::string text = report(s);
  // 3 interior nodes + 4 + 12 vertices; open ends 2, 4 and the 12.
  EXPECT_EQ(text.substr(0, text.find("\nEg")), "Proofreading: 0/18");
  // The 16 counts all vertices, branch 3 included, and not just the ends where a state may stand.
  EXPECT_NE(text.find("\nTerminal states: 14/16\n"), std::string::npos) << text;
  const auto zero = text.find("Zero-degree vertices, ");
  ASSERT_NE(zero, std::string::npos) << text;
  const std::string zero_line = text.substr(zero, text.find('\n', zero) - zero);
  // Each id brings its own leading comma, so ten commas mean ten of the twelve vertices are
  // listed.
  EXPECT_EQ(std::count(zero_line.begin(), zero_line.end(), ','), 10) << zero_line;
  // 11 is inside an edge, 3 branches; 1 is a terminal vertex.
  const auto bad = text.find("Bad term annot:\n");
  const std::string listed = text.substr(bad, text.find("\n\n", bad) - bad);
  // Either order passes, since the order of this list is not part of what is tested.
  EXPECT_TRUE(listed == "Bad term annot:\n@11\n@3" || listed == "Bad term annot:\n@3\n@11") << listed;
  EXPECT_TRUE(text.ends_with("\nAll roots (N=0):\n\nAll logs (N=2):\nfirst\nsecond\n")) << text;
}

TEST(GraphReport, NoZeroDegreeLineWithoutIsolatedVertices) {
  // Roots are not states: both ends have one and still count as open, 2/2.
  const std::string text = report({{run({1, 2}, {0, 0, 0}, {1, 0, 0}, "xx")}, {{1, "root=a"}, {2, "root=b"}}});
  EXPECT_EQ(text.find("Zero-degree"), std::string::npos);
  // A 2-point edge adds no interior node.
  EXPECT_TRUE(text.starts_with("Proofreading: 0/2\nEg\nTerminal states: 2/2\nEg, ")) << text;
  EXPECT_NE(text.find("All roots (N=2):\n"), std::string::npos);
}

}  // namespace
