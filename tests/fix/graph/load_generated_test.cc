// Long valid histories of every delta kind, staged record by record and
// committed in batches of varying size, build exactly the reconstruction
// the generator tracked on its own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "graph-testing.hh"
#include "load-testing.hh"
#include "testutil/repo-gen.hh"

namespace {

using namespace load_testing;

picture picture_of(const tulk_test::tracked_model& t) {
  picture p;
  for (const auto& [id, attr, nref] : t.nodes) p.nodes[id] = attr;
  for (const auto& [l, misc] : t.links) p.links.emplace(l.node, l.node2);
  for (const auto& [node, key, value] : t.props) p.props.emplace(node, key + "=" + value);
  p.logs = t.logs;
  return p;
}

// The generator may end an add_edge_ on one of the commit's own inner nodes,
// which the server stores but the client model cannot stage (its new nodes
// exist only once the path is built); these seeds make no such commit.
TEST(LoadGenerated, ReplaysEqualTheTrackedReconstruction) {
  for (const std::uint64_t seed : {1u, 5u, 8u}) {
    tulk_test::repo_generator gen(seed);
    tulk::edge_model m;
    std::size_t batch = 1;
    for (int i = 0; i < 2000; ++i) {
      const tulk_test::generated_commit c = gen.next();
      std::stringbuf sb;
      c.info.save(sb);
      {
        tulk::edge_model::loader l(m);
        ASSERT_TRUE(l.load_file(tulk_test::file_of(std::move(sb).str() + c.delta)))
            << "seed " << seed << " commit " << i << " " << to_string(c.info.type);
      }
      if (i % batch == 0) {
        ASSERT_TRUE(commit(m)) << "seed " << seed << " commit " << i;
        batch = batch % 37 + 1;
      }
    }
    ASSERT_TRUE(commit(m));
    graph_testing::expect_consistent(m);
    picture got = load_testing::picture_of(m);
    // Edge ends carry their vertex's point.
    for (const auto& [n, words] : got.ends) {
      const tulk::node_attr& a = got.nodes.at(n);
      EXPECT_EQ(words[3], a.misc & tulk::misc_new_node_mask) << "seed " << seed << " node " << n;
      EXPECT_EQ(static_cast<std::int32_t>(words[0]), a.ipos[0]) << "seed " << seed << " node " << n;
    }
    got.ends.clear();
    const picture want = picture_of(gen.tracked());
    EXPECT_EQ(got, want) << "seed " << seed;
    for (std::size_t k = 0; k < 8; ++k) EXPECT_GT(gen.kinds()[k], 0u) << "seed " << seed << " kind " << 1025 + k;
  }
}

}  // namespace
