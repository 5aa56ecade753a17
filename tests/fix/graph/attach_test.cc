// Attachment resolution: structures whose root names a node of another
// neuron are joined to it, take its root and lose their "root" prop.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "fix/graph/edge-model-priv.hh"
#include "load-testing.hh"

namespace {

using namespace load_testing;
using tulk::node_id;

tulk::node_attr typed(double x, double y, int type) { return {x, y, 0, 1.0, type}; }

// Neuron "main": 10 .. 20 along x, rooted at 10, 15 inside its edge.
// Structures to attach: 40-41-42, 50-51 and 60-61, rooted at 40, 50, 60
// (type 3; 41, 42 and 51 untyped, 61 of type 1).
void build(tulk::edge_model& m) {
  std::vector<tulk::node_attr> main;
  for (int i = 0; i < 11; ++i) main.push_back(typed(i, 0, 2));
  ASSERT_TRUE(load_apply(m, 10, edge{{}, {}, main}));
  ASSERT_TRUE(load_apply(m, 0, prop{{10, 0}, {}, "root=main"}));
  ASSERT_TRUE(load_apply(m, 40, edge{{}, {}, {typed(5, 5, 3), typed(6, 5, 0), typed(7, 5, 0)}}));
  ASSERT_TRUE(load_apply(m, 50, edge{{}, {}, {typed(5, 8, 3), typed(6, 8, 0)}}));
  ASSERT_TRUE(load_apply(m, 60, edge{{}, {}, {typed(5, 9, 3), typed(6, 9, 1)}}));
}

void set_root(tulk::edge_model& m, node_id n, const std::string& value) {
  ASSERT_TRUE(load_apply(m, 0, prop{{n, 0}, {}, "root=" + value}));
}

// The root id the last commit gave the node's vertex or edge.
node_id root_of(tulk::edge_model& m, node_id n) {
  auto r = m.lock_read();
  const auto pos = r._nodes.at(n);
  return pos.edge ? r._edges.at(pos.edge).root : r._vertices.at(n).root;
}

unsigned type_of(tulk::edge_model& m, node_id n) { return picture_of(m).nodes.at(n).type(); }

std::string root_value(tulk::edge_model& m, node_id n) {
  for (const auto& [id, t] : picture_of(m).props)
    if (id == n && t.starts_with("root=")) return t.substr(5);
  return "<none>";
}

TEST(Attach, JoinsAtAnInteriorNodeAndTakesItsNeuron) {
  for (const char* value : {"attach@15", "attach@0015"}) {
    tulk::edge_model m;
    build(m);
    set_root(m, 40, value);
    m.apply_attach();
    const picture p = picture_of(m);
    EXPECT_EQ(p.links.count({40, 15}), 1u) << value;
    EXPECT_EQ(root_value(m, 40), "<none>") << value;
    EXPECT_EQ(m.lock_read()._vertices.count(15), 1u) << value;
    for (const node_id n : {40, 41, 42}) EXPECT_EQ(root_of(m, n), 10u) << value << " node " << n;
    // Untyped nodes take the root's type; typed ones keep theirs.
    EXPECT_EQ(type_of(m, 41), 3u) << value;
    EXPECT_EQ(type_of(m, 42), 3u) << value;
    EXPECT_EQ(type_of(m, 14), 2u) << value;
    // 50's structure is no attachment and stays apart.
    EXPECT_EQ(root_of(m, 51), 0u) << value;
    EXPECT_EQ(type_of(m, 51), 0u) << value;
  }
}

TEST(Attach, TypedNodesKeepTheirType) {
  tulk::edge_model m;
  build(m);
  set_root(m, 60, "attach@20");
  m.apply_attach();
  EXPECT_EQ(type_of(m, 61), 1u);
  EXPECT_EQ(root_of(m, 61), 10u);
}

TEST(Attach, MissingTargetIsSkippedAndTheNextStillRuns) {
  tulk::edge_model m;
  build(m);
  set_root(m, 40, "attach@99");
  set_root(m, 50, "attach@12");
  m.apply_attach();
  EXPECT_EQ(root_value(m, 40), "attach@99");
  EXPECT_EQ(root_value(m, 50), "<none>");
  EXPECT_EQ(picture_of(m).links.count({50, 12}), 1u);
  EXPECT_EQ(root_of(m, 51), 10u);
  EXPECT_EQ(root_of(m, 41), 40u);
}

TEST(Attach, PairTargetsNodeZeroAndItselfAreSkipped) {
  tulk::edge_model m;
  build(m);
  set_root(m, 40, "attach@15-16");
  set_root(m, 50, "attach@0");
  set_root(m, 60, "attach@60");
  const picture before = picture_of(m);
  m.apply_attach();
  EXPECT_EQ(root_value(m, 40), "attach@15-16");
  EXPECT_EQ(root_value(m, 50), "attach@0");
  EXPECT_EQ(root_value(m, 60), "attach@60");
  // Nothing joined; the types are taken all the same.
  const picture after = picture_of(m);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.props, before.props);
  EXPECT_EQ(type_of(m, 41), 3u);
}

TEST(Attach, PlainNamesAreNotAttachments) {
  tulk::edge_model m;
  build(m);
  set_root(m, 40, "attach");
  set_root(m, 50, "attachment");
  const std::string before = dump_of(m);
  m.apply_attach();
  EXPECT_EQ(dump_of(m), before);
}

TEST(Attach, MalformedTargetsRaiseBeforeAnyChange) {
  const struct {
    const char* value;
    std::errc code;  // std::errc() for a plain runtime error
    const char* message;
  } cases[] = {
      {"attach@", std::errc::invalid_argument, ""},
      {"attach@x", std::errc::invalid_argument, ""},
      {"attach@15-", std::errc::invalid_argument, ""},
      {"attach@-15", std::errc::invalid_argument, ""},
      {"attach@4294967296", std::errc::result_out_of_range, ""},
      {"attach@15x", std::errc(), "wrong attachment format"},
      {"attach@15-16x", std::errc(), "wrong attachment format 2"},
  };
  for (const auto& c : cases) {
    tulk::edge_model m;
    build(m);
    set_root(m, 40, c.value);
    set_root(m, 50, "attach@12");
    const std::string before = dump_of(m);
    try {
      m.apply_attach();
      ADD_FAILURE() << c.value << ": no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(c.code)) << c.value;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.code, std::errc()) << c.value;
      EXPECT_EQ(std::string(e.what()), c.message) << c.value;
    }
    EXPECT_EQ(dump_of(m), before) << c.value;
  }
}

TEST(Attach, RootThatIsNoVertexRaisesBeforeAnyChange) {
  tulk::edge_model m;
  build(m);
  set_root(m, 50, "attach@12");
  // A committed table no load can make: the root of an attachment on the
  // inner node 41.
  tulk::edge_model::PRIV::of(m)._props.try_emplace({41, "root"}, "attach@15");
  const std::string before = dump_of(m);
  EXPECT_THROW(m.apply_attach(), std::out_of_range);
  EXPECT_EQ(dump_of(m), before);
}

}  // namespace
