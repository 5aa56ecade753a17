// The snapshot's kept copy of the tables: brought up to date by the notes
// of the commits since, and given up when node ids grow too sparse to be
// kept by id (the dump then copies the tables itself).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vovoro/model-dump-tables.hh"

namespace {

using tulk::vovoro_PRIV::dump_node;
using tulk::vovoro_PRIV::dump_tables;
using tulk::vovoro_PRIV::table_changes;
using link_list = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

tulk::node_attr at(int x) { return tulk::node_attr(x, 0, 0); }

std::vector<std::uint32_t> ids(const dump_tables& t) {
  std::vector<dump_node> nodes;
  t.nodes_into(nodes);
  std::vector<std::uint32_t> out;
  for (const dump_node& n : nodes) out.push_back(n.id);
  return out;
}

TEST(DumpTables, NotesBringTheCopyUpToDate) {
  dump_tables t;
  ASSERT_TRUE(t.reset({{1, at(1), 1}, {2, at(2), 2}, {3, at(3), 1}}, {{2, 1}, {3, 2}}, {{{2, "a"}, "1"}}, {"one"}));
  table_changes c;
  c.nodes = {{3, false, {}, 0}, {2, true, at(7), 1}, {9, true, at(9), 0}};
  c.links = {{3, 2, false}, {9, 1, true}};
  c.props = {{2, "a", false, {}}, {9, "b", true, "x"}, {9, "b", true, "y"}};
  c.logs = {"two"};
  ASSERT_TRUE(t.apply(c));
  EXPECT_EQ(ids(t), (std::vector<std::uint32_t>{1, 2, 9}));
  std::vector<dump_node> nodes;
  t.nodes_into(nodes);
  EXPECT_EQ(nodes[1].attr, at(7));
  EXPECT_EQ(nodes[1].nref, 1u);
  link_list links;
  t.links_into(links);
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (link_list{{2, 1}, {9, 1}}));
  EXPECT_FALSE(t.has_link(3, 2));
  EXPECT_EQ(t.props(), (std::map<dump_tables::prop_key, std::string>{{{9, "b"}, "y"}}));
  EXPECT_EQ(t.logs(), (std::vector<std::string>{"one", "two"}));
}

TEST(DumpTables, SparseIdsGiveUp) {
  struct sparse_case {
    const char* what;
    std::vector<dump_node> nodes;  // the full copy
    std::uint32_t noted;           // a node a later commit adds (0: none)
    bool reset_ok, apply_ok;
  };
  const std::uint32_t far = 8u << 20;
  const sparse_case cases[] = {
      {"dense ids", {{1, at(1), 0}, {2, at(2), 0}}, 3, true, true},
      {"a hole of a million ids is kept", {{1, at(1), 0}, {1u << 20, at(2), 0}}, 0, true, true},
      {"the copy's ids too sparse", {{1, at(1), 0}, {far, at(2), 0}}, 0, false, false},
      {"a noted id too far ahead", {{1, at(1), 0}}, far, true, false},
  };
  for (const sparse_case& k : cases) {
    dump_tables t;
    EXPECT_EQ(t.reset(k.nodes, {}, {}, {}), k.reset_ok) << k.what;
    table_changes c;
    if (k.noted) c.nodes.push_back({k.noted, true, at(0), 0});
    EXPECT_EQ(t.apply(c), k.apply_ok) << k.what;
    // A copy that gave up is empty: the dump copies the tables again.
    EXPECT_EQ(t.empty(), !k.apply_ok) << k.what;
  }
}

}  // namespace
