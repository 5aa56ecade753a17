// Loop probing over loaded tables: cycles under a root mark exactly their
// links, a link between two rooted trees marks the path from root to
// root, and links only in the reference are not walked. Loading that
// leaves out the walk for plain rooted trees ends as one would.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "show-fixture.hh"
#include "show/loop-probe.hh"

namespace {

using namespace show_test;
using Links = std::set<std::pair<std::int64_t, std::int64_t>>;

// Every marked link as (smaller, larger), checking both ends agree.
Links marked(tulk::show::NodeTable& nodes) {
  // Both ends of a link hold a record of it, so each marked link is met twice; putting the smaller
  // id first makes the two meetings one entry in the set.
  Links out;
  for (auto& [id, n] : nodes)
    n.for_each_link([&](const tulk::show::LinkData& l) {
      if (!l.in_loop) return;
      // Looks up the same link from its other end, which must carry the mark as well. This relies
      // on every link having its counterpart there.
      EXPECT_TRUE(nodes.at(l.id).find_link(id)->in_loop) << id << "/" << l.id;
      out.emplace(std::min(id, l.id), std::max(id, l.id));
    });
  return out;
}

struct loop_case {
  const char* name;
  // An empty reference means that the session is loaded without one.
  std::string shown, reference;
  int loops;
  Links marks;
};

void PrintTo(const loop_case& c, std::ostream* os) { *os << c.name; }

// r=1; a=2, b=3, c=4.
const std::string kTriangle = "1 1 0 0 0 1 -1\n#Tulk!1@root\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n4 0 2 1 0 1 3\n#Tulk!4/2\n";

// In the triangle with a tail, 1-5 and 5-2 lead to the cycle and stay unmarked. Joining two rooted
// trees closes no cycle, yet counts as one loop, and the whole path 1-2-3-12-11 is marked. A cycle
// that no root reaches counts as nothing, since the walk starts at roots.
const loop_case kLoops[] = {
    {"tree", "1 1 0 0 0 1 -1\n#Tulk!1@root\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n4 0 2 1 0 1 2\n", "", 0, {}},
    {"triangle under a root", kTriangle, "", 1, {{2, 3}, {3, 4}, {2, 4}}},
    {"triangle with a tail", "1 1 0 0 0 1 -1\n#Tulk!1@root\n5 0 9 9 9 1 1\n2 0 1 0 0 1 5\n3 0 2 0 0 1 2\n4 0 2 1 0 1 3\n#Tulk!4/2\n",
     "", 1, {{2, 3}, {3, 4}, {2, 4}}},
    {"two rooted trees joined", "1 1 0 0 0 1 -1\n#Tulk!1@root\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n"
                                "11 1 9 0 0 1 -1\n#Tulk!11@root\n12 0 8 0 0 1 11\n#Tulk!3/12\n",
     "", 1, {{1, 2}, {2, 3}, {3, 12}, {11, 12}}},
    {"cycle without a root", "1 1 0 0 0 1 -1\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n#Tulk!3/1\n", "", 0, {}},
    {"cycle only in the reference", "1 1 0 0 0 1 -1\n#Tulk!1@root\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n",
     "1 1 0 0 0 1 -1\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n#Tulk!3/1\n", 0, {}},
    {"two triangles", kTriangle + "6 0 0 5 0 1 1\n7 0 0 6 0 1 6\n8 0 1 6 0 1 7\n#Tulk!8/6\n", "", 2,
     {{2, 3}, {3, 4}, {2, 4}, {6, 7}, {7, 8}, {6, 8}}},
};

class Loops : public ::testing::TestWithParam<loop_case> {};

TEST_P(Loops, CountAndMarks) {
  Loaded fx;
  const loop_case& c = GetParam();
  const auto s = c.reference.empty() ? fx.load({c.shown}) : fx.load({c.shown}, {c.reference});
  EXPECT_EQ(s->_data.nloops, c.loops);
  EXPECT_EQ(marked(s->_data.nodes), c.marks);
}

// GoogleTest allows only letters, digits and underscores in these names, so "triangle with a tail"
// becomes triangle_with_a_tail. Names must still differ after that change.
INSTANTIATE_TEST_SUITE_P(Table, Loops, ::testing::ValuesIn(kLoops), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// The parent here is the node the walk came from. A root is its own root_id and has parent -1.
// Node 9 is in the same file but carries no root mark and no link, so its root_id stays -1.
TEST(LoopWalk, RootsAndParents) {
  Loaded fx;
  const auto s = fx.load({kTriangle + "9 0 5 5 5 1 -1\n"});
  const auto& nodes = s->_data.nodes;
  EXPECT_EQ(nodes.at(1).root_id, 1);
  EXPECT_EQ(nodes.at(1).parent, -1);
  EXPECT_EQ(nodes.at(3).root_id, 1);
  EXPECT_EQ(nodes.at(3).parent, 2);
  EXPECT_EQ(nodes.at(9).root_id, -1);  // no root reaches it
}

// Each node's root and walk predecessor, and the loop count and marks.
struct Walked {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> nodes;  // id, root_id, parent
  int loops;
  Links marks;
  // Compares every member, so one test of equality covers the nodes, the count and the marks.
  bool operator==(const Walked&) const = default;
};

// Takes a copy of what a walk leaves in the table, so that the table can be reset and walked again
// while the first result is kept.
Walked walked(tulk::show::NodeTable& nodes, int loops) {
  Walked w{{}, loops, marked(nodes)};
  for (const auto& [id, n] : nodes) w.nodes.emplace_back(id, n.root_id, n.parent);
  // Sorted by id, so that comparing two results does not depend on the order in which the table is
  // iterated.
  std::sort(w.nodes.begin(), w.nodes.end());
  return w;
}

// Some cases list only a few nodes in expect; the comparison with a fresh walk covers the others.
struct tree_case {
  const char* name;
  std::vector<std::string> shown, reference;
  // (id, root_id, parent) that must hold
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> expect;
};

void PrintTo(const tree_case& c, std::ostream* os) { *os << c.name; }

// kTree carries its root mark, while kOther has none, so a case decides by an added line whether
// nodes 11 and 12 have a root.
const std::string kTree = "1 1 0 0 0 1 -1\n#Tulk!1@root\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n4 0 2 1 0 1 2\n";
const std::string kOther = "11 1 9 0 0 1 -1\n12 0 8 0 0 1 11\n";

// A node that no root reaches has root_id -1 and parent 0, whereas a root has parent -1. With the
// mark on node 2, the walk turns the file's link round and node 1 gets parent 2. Parents given
// only by the reference do not count: node 2 keeps parent 1 though the reference hangs it from
// node 3, and a node found only there stays unreached.
const tree_case kTrees[] = {
    {"one rooted tree", {kTree}, {}, {{1, 1, -1}, {3, 1, 2}, {4, 1, 2}}},
    {"two rooted trees", {kTree + kOther + "#Tulk!11@root\n"}, {}, {{12, 11, 11}, {4, 1, 2}}},
    {"a rooted tree in each of two files", {kTree, kOther + "#Tulk!11@root\n"}, {}, {{12, 11, 11}, {4, 1, 2}}},
    {"a tree without a root", {kTree + kOther}, {}, {{4, 1, 2}, {11, -1, 0}, {12, -1, 0}}},
    {"a root inside its tree", {"1 1 0 0 0 1 -1\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n#Tulk!2@root\n"}, {},
     {{2, 2, -1}, {1, 2, 2}, {3, 2, 2}}},
    {"a tree marked after its nodes", {"1 1 0 0 0 1 -1\n2 0 1 0 0 1 1\n3 0 2 0 0 1 2\n#Tulk!1@root\n"}, {},
     {{1, 1, -1}, {2, 1, 1}, {3, 1, 2}}},
    {"two roots, one marked late", {kTree + kOther + "13 0 7 0 0 1 12\n#Tulk!11@root\n"}, {},
     {{13, 11, 12}, {4, 1, 2}}},
    {"one node, marked", {kOther + "5 1 0 0 0 1 -1\n#Tulk!5@root\n"}, {}, {{5, 5, -1}, {11, -1, 0}}},
    {"a loop line", {kTree + "#Tulk!4/3\n"}, {}, {{1, 1, -1}}},
    {"a loop line without a cycle", {kTree + kOther + "#Tulk!11@root\n#Tulk!4/12\n"}, {}, {{1, 1, -1}}},
    {"other parents in the reference", {kTree}, {"1 1 0 0 0 1 -1\n3 0 2 0 0 1 1\n2 0 1 0 0 1 3\n4 0 2 1 0 1 3\n"},
     {{2, 1, 1}, {3, 1, 2}, {4, 1, 2}}},
    {"nodes only in the reference", {kTree}, {kTree + "7 0 5 5 5 1 4\n"}, {{7, -1, 0}, {4, 1, 2}}},
};

class LoadedTrees : public ::testing::TestWithParam<tree_case> {};

// Loading and a full walk must leave the same state. The result of loading is saved first, then
// the table is put back to its state before any walk, walked by probe_loops and compared.
TEST_P(LoadedTrees, AsAWalkOfTheSameTable) {
  Loaded fx;
  const tree_case& c = GetParam();
  const auto s = fx.load(c.shown, c.reference);
  auto& nodes = s->_data.nodes;
  // This has to come before the reset below, because nodes refers to the session's own table and
  // not to a copy.
  const Walked loaded = walked(nodes, s->_data.nloops);
  for (const auto& [id, root, parent] : c.expect) {
    EXPECT_EQ(nodes.at(id).root_id, root) << id;
    EXPECT_EQ(nodes.at(id).parent, parent) << id;
  }
  // Each tree has one root at most, so the walk's seeding order is moot.
  for (auto& [id, n] : nodes) {
    // These are the values of a node that no walk has reached. Left as loading set them, they
    // could hide something that the walk fails to write.
    n.root_id = -1;
    n.parent = 0;
    n.for_each_link([](tulk::show::LinkData& l) { l.in_loop = false; });
  }
  // The walk writes roots, parents and marks into the table and returns only the count, so the
  // table is read again after it.
  const int loops = tulk::show::probe_loops(nodes);
  EXPECT_TRUE(walked(nodes, loops) == loaded);
}

INSTANTIATE_TEST_SUITE_P(Table, LoadedTrees, ::testing::ValuesIn(kTrees), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
