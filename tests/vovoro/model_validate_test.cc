// The validation rules of every delta kind, through live commits: each
// refusal leaves the model as it was, and what passes changes exactly
// what it names. Stored commits replay by the rules they were admitted
// under.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/delta-norm.hh"
#include "corelib/packed-ids.hh"
#include "model-testing.hh"
#include "testutil/debug-lines.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using namespace model_testing;
using tulk::delta;
using tulk::link_id;
using tulk::node_attr;

// Used as the position of a patch property, this marks a log text instead of a property on an
// entry. As the largest 32-bit value it sorts behind every real position, so logs come last.
constexpr std::uint32_t LOG = 0xffffffff;

// Nodes 1-2-3-4 (4 has root=x), 5-6-7-8 (8 examined), 9 alone with
// name=lone, 10-11-12, 13 alone.
class Validate : public ::testing::Test {
 protected:
  // RemovalChains calls this again for each of its cases, so it has to work on a used fixture: the
  // old model is dropped before a new one opens.
  void SetUp() override {
    m.reset();
    // The counter gives each call its own file (v1.repo, v2.repo), so no commits of an earlier
    // setup are found there.
    m = std::make_unique<vovoro_model>((tmp / ("v" + std::to_string(++repos) + ".repo")).string());
    ok(edge{{}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0), at(3, 0, 0)}});
    // A link with second id 0 names a node, here node 4 itself; two non-zero ids name the link
    // between them.
    ok(prop{{4, 0}, {}, "root=x"});
    ok(edge{{}, {}, {at(0, 5, 0), at(1, 5, 0), at(2, 5, 0), at(3, 5, 0)}});
    ok(proof{{8}});
    ok(prop{{}, at(9, 9, 9), "name=lone"});
    ok(edge{{}, {}, {at(0, 9, 0), at(1, 9, 0), at(2, 9, 0)}});
    ok(patch{{}, {}, {{at(5, 5, 5), 0}}});
    // Ids are handed out in commit order: 4 + 4 + 1 + 3 + 1 = 13. The tests below write node ids
    // as plain numbers, so a change to the commits above has to keep this numbering or adapt them.
    ASSERT_EQ(m->last_nid(), 13u);
  }

  // For commits a test expects to pass. A failure is reported with the model's message, but the
  // test continues, and the result is returned for checks on ids.
  template <class K>
  vovoro_model::commit_result ok(const delta<K>& d) {
    auto r = commit_now(*m, d);
    EXPECT_EQ(r.v, V::ok) << r.message;
    return r;
  }

  // Declared before the model because members are destroyed in reverse order: the model closes its
  // file before the directory goes away.
  tulk_test::TempDir tmp;
  int repos = 0;
  std::unique_ptr<vovoro_model> m;
};

// The delta is kept as encoded bytes with its kind beside it, so deltas of different types fit in
// one table. With a null line the verdict and the unchanged model are checked, but not which rule
// refused.
struct refusal {
  const char* name;
  tulk::delta_type kind;
  std::string bytes;
  const char* line = nullptr;  // the debug line naming the rule
};

// Takes the kind from the delta's own type, so a table row cannot pair a payload with the wrong
// kind.
template <class K>
refusal R(const char* name, const delta<K>& d, const char* line = nullptr) {
  return {name, K::value, encoded(d), line};
}

// All cases run against one model. That works only while each refusal leaves no trace, which is
// why the comparison at the end of the loop is an ASSERT: after a leak the later cases would test
// something else.
TEST_F(Validate, EveryRefusalLeavesTheModelUnchanged) {
  const std::string ctl = std::string("note=a") + '\n' + "b";
  reset malformed{{200, 5}, {}};
  // Each payload decodes well and breaks a rule. The last node is 13, so the first new entry of a
  // delta would become 14: an edge whose right end is {14, 0} runs back onto its own first node.
  // Links are normal with the larger id first, hence {3, 5} is refused for its order and {6, 5}
  // for being a link where a node is needed. Patch positions count from 1, and parent 0 means
  // none.
  const std::vector<refusal> cases = {
      // add_edge_
      R("edge of one entry", edge{{}, {}, {at(1, 1, 1)}}),
      R("left not normal", edge{{3, 5}, {}, {{}, at(1, 1, 1)}}),
      R("right a place", edge{{}, {7, 6}, {at(1, 1, 1), {}}}),
      R("left entry not empty", edge{{7, 0}, {}, {at(1, 1, 1), at(2, 2, 2)}}),
      R("left dead", edge{{99, 0}, {}, {{}, at(2, 2, 2)}}),
      R("right dead", edge{{}, {99, 0}, {at(2, 2, 2), {}}}),
      R("right entry not empty", edge{{}, {7, 0}, {at(2, 2, 2), at(1, 1, 1)}}),
      R("new node with high flags", edge{{}, {}, {at(1, 1, 1), at(2, 2, 2, 0x20000)}}),
      R("inner node with high flags", edge{{}, {}, {at(1, 1, 1), at(1, 2, 2, 0x40000), at(2, 2, 2)}}),
      R("loop on one node", edge{{7, 0}, {7, 0}, {{}, {}}}),
      R("existing link again", edge{{6, 0}, {5, 0}, {{}, {}}}),
      R("inner entries, then a dead end", edge{{}, {99, 0}, {at(1, 1, 1), at(2, 2, 2), at(3, 3, 3), {}}}),
      R("back onto its own first node", edge{{}, {14, 0}, {at(1, 1, 1), at(2, 2, 2), {}}}),
      R("back onto its own inner node", edge{{}, {15, 0}, {at(1, 1, 1), at(2, 2, 2), at(3, 3, 3), {}}}),
      R("back onto its older start node", edge{{8, 0}, {8, 0}, {{}, at(1, 1, 1), at(2, 2, 2), {}}}),
      // add_prop_
      R("text starting with =", prop{{5, 0}, {}, "=x"}),
      R("empty text", prop{{5, 0}, {}, ""}),
      R("key already there", prop{{4, 0}, {}, "root=y"}),
      R("link not normal", prop{{0, 5}, {}, "a"}),
      R("prop on a place", prop{{6, 5}, {}, "a"}),
      R("prop on a dead node", prop{{99, 0}, {}, "a"}),
      R("prop node entry not empty", prop{{5, 0}, at(1, 1, 1), "a"}),
      R("prop on a new node with high flags", prop{{}, at(1, 1, 1, 0x80000), "a"}),
      R("line feed in a property", prop{{5, 0}, {}, ctl}),
      R("tab in a property", prop{{5, 0}, {}, "a=\tb"}),
      // chg_prop_
      R("change a missing key", chg{5, "root=y"}),
      R("change on node 0", chg{0, "root=y"}),
      R("change on a dead node", chg{99, "root=y"}),
      R("change with an empty key", chg{4, "=y"}),
      R("carriage return in a change", chg{4, "root=a\rb"}),
      // add_patch_
      R("patch without nodes", patch{}, "no nodes"),
      R("parent after the entry", patch{{}, {}, {{at(1, 1, 1), 0}, {at(2, 2, 2), 3}}}, "wrong par order"),
      R("link entry at 0", patch{{{0, {5, 0}}}, {}, {{{}, 0}}}, "wrong link order"),
      R("link entries out of order", patch{{{1, {5, 0}}, {1, {6, 0}}}, {}, {{{}, 0}, {{}, 0}}}, "wrong link order"),
      R("link entry beyond the nodes", patch{{{5, {5, 0}}}, {}, {{at(1, 1, 1), 0}, {at(2, 2, 2), 1}, {at(3, 3, 3), 2}}},
        "unused links"),
      R("link naming nothing", patch{{{1, {0, 0}}}, {}, {{{}, 0}}}, "no link"),
      R("link not normal", patch{{{1, {3, 5}}}, {}, {{{}, 0}}}, "invalid link"),
      R("link a place", patch{{{1, {6, 5}}}, {}, {{{}, 0}}}, "no impl"),
      R("existing entry with a position", patch{{{1, {5, 0}}}, {}, {{at(1, 0, 0, 0), 0}}}, "unused pos"),
      R("existing entry dead", patch{{{1, {99, 0}}}, {}, {{{}, 0}}}, "invalid node"),
      R("link entry naming its own new node", patch{{{2, {14, 0}}}, {}, {{at(1, 1, 1), 0}, {{}, 0}}}, "invalid node"),
      R("existing entry with attributes", patch{{{1, {5, 0}}}, {}, {{node_attr({0, 0, 0}, 3), 0}}}, "unused attr"),
      R("new entry with high flags", patch{{}, {}, {{at(1, 1, 1, 0x20000), 0}}}, "unused attr"),
      R("props out of order", patch{{}, {{2, "a"}, {1, "b"}}, {{at(1, 1, 1), 0}, {at(2, 2, 2), 1}}},
        "wrong prop order"),
      R("keys out of order", patch{{}, {{1, "b=1"}, {1, "a=2"}}, {{at(1, 1, 1), 0}}}, "wrong prop order 2"),
      R("equal keys", patch{{}, {{1, "a"}, {1, "a=2"}}, {{at(1, 1, 1), 0}}}, "wrong prop order 2"),
      R("prop at position 0", patch{{}, {{0, "a"}}, {{at(1, 1, 1), 0}}}, "wrong id"),
      R("prop beyond the nodes", patch{{}, {{2, "a"}}, {{at(1, 1, 1), 0}}}, "wrong id"),
      R("invalid prop text", patch{{}, {{1, "=a"}}, {{at(1, 1, 1), 0}}}, "invalid prop"),
      R("control character in a patch prop", patch{{}, {{1, "a\x01"}}, {{at(1, 1, 1), 0}}}, "invalid prop"),
      R("prop key already on the node", patch{{{1, {4, 0}}}, {{1, "root=z"}}, {{{}, 0}}}, "failed to add prop"),
      R("prop after a log", patch{{}, {{LOG, "log"}, {1, "a"}}, {{at(1, 1, 1), 0}}}, "invalid placeholder id"),
      R("invalid log", patch{{}, {{1, "a"}, {LOG, "=x"}}, {{at(1, 1, 1), 0}}}, "invalid log"),
      R("line feed in a log", patch{{}, {{LOG, "a\nb"}}, {{at(1, 1, 1), 0}}}, "invalid log"),
      R("link that exists already", patch{{{1, {2, 0}}, {2, {1, 0}}}, {}, {{{}, 0}, {{}, 1}}}, "add link2: @1 @2"),
      R("loop through one node twice", patch{{{1, {5, 0}}, {2, {5, 0}}}, {}, {{{}, 0}, {{}, 1}}}, "add link2: @5 @5"),
      // del_patch_
      R("chains 5 6 0", del{{}, {5, 6, 0}}),
      R("list starting with 0", del{{}, {0, 5, 6}}),
      R("doubled start then 0", del{{}, {13, 13, 0}}),
      R("tripled start", del{{}, {13, 13, 13}}),
      R("doubled start at the end", del{{}, {13, 13}}),
      R("link that does not exist", del{{}, {5, 7}}),
      R("link removed twice", del{{}, {5, 6, 0, 6, 5}}),
      R("node with a property left", del{{}, {4, 4, 3}}),
      R("lone node with a property", del{{}, {9}}),
      R("node with links left", del{{}, {6}}),
      R("link removed twice in one chain", del{{}, {2, 3, 2}}),
      R("prop of node 0", del{{{0, "x"}}, {}}),
      R("props not sorted", del{{{9, "name"}, {4, "root"}}, {}}),
      R("prop keys not increasing", del{{{4, "root"}, {4, "root"}}, {}}),
      R("missing prop", del{{{5, "root"}}, {}}),
      R("prop text starting with =", del{{{4, "=root"}}, {}}),
      R("prop named with its value", del{{{4, "root=x"}}, {}}),
      // proofread_
      R("node twice", proof{{5, 5}}),
      R("examined already", proof{{8}}),
      R("node 0", proof{{0}}),
      R("dead node", proof{{99}}),
      // reset_proofread_
      R("reset of a node not examined", reset{tulk::pack_ascending_ids({5}), {}}, "noop"),
      R("reset of node 0", reset{tulk::pack_ascending_ids({0}), {}}, "zero id"),
      R("reset of a dead node", reset{tulk::pack_ascending_ids({99}), {}}, "no such node"),
      R("reset of a node twice", reset{tulk::pack_ascending_ids({8, 8}), {}}, "failed to change node"),
      R("reset props out of order", reset{{}, {{9, "name"}, {4, "root"}}}, "wrong order"),
      R("reset prop keys not increasing", reset{{}, {{4, "root"}, {4, "root"}}}, "wrong order 2"),
      R("reset prop of node 0", reset{{}, {{0, "root"}}}, "zero id"),
      R("reset prop text invalid", reset{{}, {{4, ""}}}, "invalid keyval"),
      R("reset of a missing prop", reset{{}, {{5, "root"}}}, "failed to del prop"),
      R("malformed packed list", malformed, "malformed id list"),
      R("old reset of a node not examined", reset0{{8, 5}, {}}, "noop"),
  };
  // Taken once before the loop; every case is held against this same snapshot.
  const auto before = m->contents();
  for (const refusal& c : cases) {
    vovoro_model::commit_result r;
    // The debug output is captured around the commit, since the line naming the broken rule is
    // written there while the commit runs.
    const auto lines = tulk_test::capture_debug(
        [&] { r = m->commit(c.kind, bytes_file(c.bytes), "ann", holding(m->num_commits())); });
    // Refused means the delta was decoded and then broke a rule; a payload that cannot be decoded
    // gives V::error, as the next test shows.
    EXPECT_EQ(r.v, V::refused) << c.name << ": " << r.message;
    EXPECT_EQ(r.n, before.num_commits) << c.name;
    // The captured line has to match in full, so a case refused by a different rule than intended
    // fails here even though the verdict is right.
    if (c.line) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name << ": no line " << c.line;
    }
    ASSERT_EQ(m->contents(), before) << c.name;
  }
  // Nothing of the refused commits leaked: the next one gets the next id
  // and node id.
  const auto r = ok(prop{{}, at(7, 7, 7), "a"});
  // Commit ids count from 0, so the next id equals the number of commits so far. Node 14 shows
  // that ids tried out by refused edges and patches were given back.
  EXPECT_EQ(r.id, before.num_commits);
  EXPECT_EQ(r.nid, 14u);
}

TEST_F(Validate, UndecodableOrOverlongPayloadIsAnError) {
  const auto before = m->contents();
  // A valid proofread_ payload shared by the last three cases, so that just the extra byte or the
  // kind is at fault.
  std::string bytes = encoded(proof{{5}});
  // Kinds end at 1032, which makes 1033 the first number past them. It gets another message than
  // kind 0, so the two checks can be told apart.
  const struct {
    const char* name;
    tulk::delta_type kind;
    std::string payload;
    const char* message;
  } cases[] = {
      {"cut short", tulk::delta_type::add_edge_, encoded(edge{{}, {}, {at(1, 1, 1), at(2, 2, 2)}}).substr(0, 5),
       "failed to load delta"},
      {"bytes behind the delta", tulk::delta_type::proofread_, bytes + "x", "failed to load delta"},
      {"kind 0", tulk::delta_type::invalid, bytes, "invalid delta type"},
      {"unknown kind", static_cast<tulk::delta_type>(1033), bytes, "invalid delta type2"},
  };
  for (const auto& c : cases) {
    const auto r = m->commit(c.kind, bytes_file(c.payload), "ann", holding(m->num_commits()));
    EXPECT_EQ(r.v, V::error) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
  // One comparison after the loop is enough here: a change made by any of the four cases would
  // still be visible.
  EXPECT_EQ(m->contents(), before);
}

TEST_F(Validate, EdgeFromAnExistingNode) {
  // The left end is node 7, so its entry stays empty and the second entry becomes the new node 14.
  const auto r = ok(edge{{7, 0}, {}, {{}, at(9, 9, 9, 5)}});
  const auto c = m->contents();
  EXPECT_EQ(r.nid, 14u);
  EXPECT_EQ(c.last_nid, 14u);
  // The new node has the larger id, so the link reads {14, 7}. Its attribute 5 was given with the
  // entry of the new node.
  EXPECT_NE(std::find(c.links.begin(), c.links.end(), std::pair<link_id, tulk::misc_attr>{{14, 7}, 5}), c.links.end());
}

TEST_F(Validate, PropertyWithoutValue) {
  // Without "=" the whole text is the key and the value is empty.
  ok(prop{{5, 0}, {}, "root"});
  const auto c = m->contents();
  EXPECT_NE(std::find(c.props.begin(), c.props.end(), std::tuple<tulk::node_id, std::string, std::string>{5, "root", ""}),
            c.props.end());
}

TEST_F(Validate, RemovalChains) {
  // The links and nodes that should go are written out by hand, links with the larger id first as
  // contents() lists them.
  struct chain_case {
    const char* name;
    std::vector<tulk::node_id> list;
    std::vector<link_id> links_gone;
    std::vector<std::uint32_t> nodes_gone;
  };
  // Neighbours in the list name the links to remove. In 5 6 7 the inner node 6 goes with its two
  // links, while the ends 5 and 7 stay, 5 even without any link left. Writing an end twice removes
  // it too, as in 10 10 11 12 12. A 0 starts a new chain, and a chain of one id removes that lone
  // node.
  const chain_case cases[] = {
      {"5 6 7", {5, 6, 7}, {{6, 5}, {7, 6}}, {6}},
      {"10 10 11 12 12", {10, 10, 11, 12, 12}, {{11, 10}, {12, 11}}, {10, 11, 12}},
      {"13 0 8 7", {13, 0, 8, 7}, {{8, 7}}, {13}},
      {"13", {13}, {}, {13}},
      {"empty list", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // The cases reuse ids, and two of them remove node 13, so each starts from a newly built
    // repository.
    SetUp();
    const auto before = m->contents();
    ok(del{{}, c.list});
    const auto after = m->contents();
    // The expectation is the old contents with the named parts taken out, so a change anywhere
    // else fails the comparison as well. For 5 6 7, node 7 must lose one reference and keep the
    // one from its link to 8.
    auto expected = before;
    std::erase_if(expected.links, [&](const auto& l) {
      return std::find(c.links_gone.begin(), c.links_gone.end(), l.first) != c.links_gone.end();
    });
    std::erase_if(expected.nodes, [&](const auto& n) {
      return std::find(c.nodes_gone.begin(), c.nodes_gone.end(), n.first) != c.nodes_gone.end();
    });
    // Reference counts of the nodes that stay.
    for (auto& [id, val] : expected.nodes)
      for (const link_id l : c.links_gone) val.nref -= (l.node == id) + (l.node2 == id);
    // The removal is itself a commit. last_nid is left alone in the expectation, also where node
    // 13, the last one, is removed.
    expected.num_commits += 1;
    EXPECT_EQ(after, expected) << c.name;
  }
}

TEST_F(Validate, NodeWithLinkAndPropertyGoesWithBoth) {
  // Node 4: one link (to 3) and root=x.
  const auto c = m->contents();
  // The low 16 bits of nref count links and the bits above count properties, so one of each gives
  // 0x10001.
  EXPECT_EQ(std::find_if(c.nodes.begin(), c.nodes.end(), [](const auto& n) { return n.first == 4u; })->second.nref,
            0x10001u);
  // The doubled 4 asks for the node itself to go, which is refused while root is still on it.
  EXPECT_EQ(commit_now(*m, del{{}, {4, 4, 3}}).v, V::refused);
  // Property and node go in one delta: with root listed for removal, nothing holds node 4 once its
  // link to 3 is gone.
  ok(del{{{4, "root"}}, {4, 4, 3}});
  const auto after = m->contents();
  EXPECT_TRUE(std::none_of(after.nodes.begin(), after.nodes.end(), [](const auto& n) { return n.first == 4u; }));
}

TEST_F(Validate, PatchTreeWithExistingNodesPropsAndLogs) {
  // Entry 1 is node 9; 2 hangs below it, 3 below 2, 4 alone.
  const auto r = ok(patch{{{1, {9, 0}}},
                          {{2, "a=1"}, {2, "b"}, {3, "note=x"}, {LOG, "first"}, {LOG, "second"}},
                          {{{}, 0}, {at(1, 1, 1, 7), 1}, {at(2, 1, 1, 8), 2}, {at(3, 3, 3), 0}}});
  // The result carries the first new id. Entry 1 is an existing node and uses none, so entries 2,
  // 3 and 4 become 14, 15 and 16, and last_nid below is 16.
  EXPECT_EQ(r.nid, 14u);
  const auto c = m->contents();
  EXPECT_EQ(c.last_nid, 16u);
  // Texts at the LOG position end up in the logs and not among the properties.
  EXPECT_EQ(c.logs, (std::vector<std::string>{"first", "second"}));
  // Parents are positions, not node ids: entry 3 names parent 2, which is node 14, and so gives
  // link {15, 14}. The attribute comes from the child's entry.
  const std::vector<std::pair<link_id, tulk::misc_attr>> want = {{{14, 9}, 7}, {{15, 14}, 8}};
  for (const auto& l : want) EXPECT_NE(std::find(c.links.begin(), c.links.end(), l), c.links.end());
  // Position 2 resolves to node 14, and "a=1" is split into key and value at the "=".
  EXPECT_NE(std::find(c.props.begin(), c.props.end(), std::tuple<tulk::node_id, std::string, std::string>{14, "a", "1"}),
            c.props.end());
  EXPECT_NE(std::find(c.props.begin(), c.props.end(), std::tuple<tulk::node_id, std::string, std::string>{15, "note", "x"}),
            c.props.end());
}

TEST_F(Validate, DiscardedLogsAndNodesLeaveNoTrace) {
  // The patch adds nodes 14 and 15 and a log before its last entry fails.
  const auto before = m->contents();
  // The first log is valid and "=bad" is not, so the refusal comes after work that has to be
  // undone.
  EXPECT_EQ(commit_now(*m, patch{{}, {{1, "a"}, {LOG, "kept?"}, {LOG, "=bad"}}, {{at(1, 1, 1), 0}, {at(2, 2, 2), 1}}}).v,
            V::refused);
  EXPECT_EQ(m->contents(), before);
  // Both effects are checked: node id 14 is free again, and the log list holds the new text
  // without "kept?".
  EXPECT_EQ(ok(patch{{}, {{LOG, "kept"}}, {{at(1, 1, 1), 0}}}).nid, 14u);
  EXPECT_EQ(m->contents().logs, (std::vector<std::string>{"kept"}));
}

TEST_F(Validate, ProofreadAndResetRoundTrip) {
  // Node 8 is examined since the setup, so three nodes carry the mark after this.
  ok(proof{{5, 6}});
  // The ids are passed out of order, and the reset must still reach all three nodes. It also takes
  // root off node 4.
  ok(reset{tulk::pack_ascending_ids({6, 5, 8}), {{4, "root"}}});
  // The older reset kind is still accepted from live commits; here it removes the last property
  // left in the model.
  ok(reset0{{}, {{9, "name"}}});
  for (const auto& [id, val] : m->contents().nodes) EXPECT_FALSE(val.attr.examined()) << id;
  EXPECT_TRUE(m->contents().props.empty());
}

TEST_F(Validate, ReferenceCountsStopBeforeTheirFieldIsFull) {
  // 65535 links on node 13 fit; one more would carry into the property
  // count.
  const auto star = [](std::size_t n) {
    // Entry 1 stands for node 13, and the n new entries all name it as parent, so the patch adds n
    // links to that node.
    patch p{{{1, {13, 0}}}, {}, {{{}, 0}}};
    for (std::size_t i = 0; i < n; ++i) p.nodes.emplace_back(at(static_cast<double>(i), 1, 1), 1);
    return p;
  };
  // 65536 is 0x10000, one more than 16 bits hold. The refusal must leave node 13 without links, or
  // the 65535 of the next commit would not fit.
  EXPECT_EQ(commit_now(*m, star(65536)).v, V::refused);
  ok(star(65535));
  // The link count of node 13 is now 0xffff, so a single further link has to be refused, through
  // an edge as well as through a patch.
  EXPECT_EQ(commit_now(*m, edge{{13, 0}, {}, {{}, at(1, 1, 1)}}).v, V::refused);

  patch many{{{1, {9, 0}}}, {}, {{{}, 0}}};
  std::vector<std::string> keys;
  for (int i = 0; i < 65535; ++i) keys.push_back("k" + std::to_string(i));
  // A patch needs its keys increasing by compare_prop_keys, and the counting order they were made
  // in need not be that order.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return tulk::compare_prop_keys(a, b) < 0; });
  for (const auto& k : keys) many.props.emplace_back(1, k);
  EXPECT_EQ(commit_now(*m, many).v, V::refused);  // node 9 has name=lone already
  // 65534 new properties and name=lone make exactly 65535, the most the count can hold.
  many.props.pop_back();
  ok(many);
  EXPECT_EQ(commit_now(*m, prop{{9, 0}, {}, "one more"}).v, V::refused);
}

// Stored commits that live ones may no longer do still load, as they were
// admitted: a loop, a patch link that could not be added, a line feed.
TEST(ValidateStored, ReplayKeepsTheRulesTheyWereAdmittedUnder) {
  tulk_test::TempDir tmp;
  const auto p = tmp / "old.repo";
  {
    // The archive lives in its own block, so it is closed before the model opens the same file.
    tulk::archive a(p.c_str(), false);
    // Headers are written by hand as id, author, time, first node id and kind. This edge creates
    // nodes 1 and 2, so the following commits carry 3.
    tulk_test::store_commit(a, {0, "ann", 1, 1, tulk::delta_type::add_edge_},
                            encoded(edge{{}, {}, {at(0, 0, 0), at(1, 0, 0)}}));
    // A loop on node 2, which a live commit is refused for.
    tulk_test::store_commit(a, {1, "ann", 2, 3, tulk::delta_type::add_edge_}, encoded(edge{{2, 0}, {2, 0}, {{}, {}}}));
    // Entry 2 is node 1 below entry 1, node 2, and the link between those two exists since the
    // first commit.
    tulk_test::store_commit(a, {2, "ann", 3, 3, tulk::delta_type::add_patch_},
                            encoded(patch{{{1, {2, 0}}, {2, {1, 0}}}, {}, {{{}, 0}, {{}, 1}}}));
    tulk_test::store_commit(a, {3, "ann", 4, 3, tulk::delta_type::add_prop_}, encoded(prop{{1, 0}, {}, "note=a\nb"}));
  }
  vovoro_model m(p.string());
  // All four commits count, also the patch whose link could not be added.
  EXPECT_EQ(m.num_commits(), 4u);
  const auto c = m.contents();
  // The loop is really in the model after loading, not skipped. The single property below is the
  // note with the line feed.
  EXPECT_NE(std::find(c.links.begin(), c.links.end(), std::pair<link_id, tulk::misc_attr>{{2, 2}, 0}), c.links.end());
  EXPECT_EQ(c.props.size(), 1u);
}

}  // namespace

namespace {

// Whatever a client sends, the server answers and goes on; what it admits
// replays to the same model.
TEST(ValidateHostile, RandomPayloadsNeverStopTheServer) {
  tulk_test::TempDir tmp;
  const auto path = tmp / "h.repo";
  // Starts from 300 generated commits, so that random ids have existing nodes and links to hit.
  tulk_test::write_generated_repo(path, 21, 300);
  auto m = std::make_unique<vovoro_model>(path.string(), vovoro_model::options{.sync = false});
  tulk_test::model_random rnd(5);
  std::array<int, 4> verdicts{};
  // The argument is there for its type alone: do_select passes a tag for the kind, and a random
  // delta of that kind is made and encoded.
  const auto random_payload = [&](auto tag) {
    using K = decltype(tag);
    return encoded(rnd.make<delta<K>>());
  };
  for (int i = 0; i < 3000; ++i) {
    // Mostly one of the eight known kinds; about one in twenty is any number below 2000, which is
    // nearly always unknown.
    const auto kind = static_cast<tulk::delta_type>(rnd.chance(95) ? 1025 + rnd.below(8) : rnd.below(2000));
    std::string bytes;
    if (rnd.chance(10)) {
      bytes = rnd.text();
    } else {
      try {
        // A number that is no kind makes do_select throw, and the payload then falls back to
        // random text.
        bytes = tulk::delta_variant::do_select(kind, random_payload);
      } catch (const std::logic_error&) {
        bytes = rnd.text();
      }
    }
    const auto r = m->commit(kind, bytes_file(bytes), "fuzz", holding(m->num_commits()));
    ++verdicts[static_cast<std::size_t>(r.v)];
  }
  // The floors show that the random input reaches all three outcomes. A run in which nearly
  // everything failed to decode would say little about the rules.
  EXPECT_GT(verdicts[static_cast<std::size_t>(V::ok)], 10);
  EXPECT_GT(verdicts[static_cast<std::size_t>(V::refused)], 100);
  EXPECT_GT(verdicts[static_cast<std::size_t>(V::error)], 100);
  const auto live = m->contents();
  // The first model is closed before a second one replays the same file, and the replay must
  // arrive at the contents the live commits produced.
  m.reset();
  EXPECT_EQ(vovoro_model(path.string()).contents(), live);
}

}  // namespace
