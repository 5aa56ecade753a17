// Loading shown and reference SWC files into the node table: where each
// node and link comes from, what counts as changed, the root rules, the
// bounds, and the failures with the file and the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "show-fixture.hh"
#include "show/swc-load.hh"

namespace {

using namespace show_test;
using tulk::show::load_failure;

// Node 1 is a root (parent -1) at the origin; node 2 hangs from it at x = 10 with radius 2. The
// text ends with a newline, so rows below can append further lines to it.
const std::string kPair = "1 1 0 0 0 1 -1\n2 3 10 0 0 2 1\n";

// Expected state of node 2 alone. Node 1 must come out equal in each row, so a new row may not
// change its line or add annotations to it.
struct state_case {
  const char* name;
  std::string shown, reference;
  DiffState node2;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the short name for a
// failing row instead of the bytes of the struct.
void PrintTo(const state_case& c, std::ostream* os) { *os << c.name; }

// The tiny position row is there to rule out a tolerance: at the scale of 1024 that
// BothVersionsAndLinkStates expects in ipos, 10.00001 becomes about 10240.01 against 10240, and
// that must still count as changed.
const state_case kStates[] = {
    {"equal lines", kPair, kPair, DiffState::Eq},
    {"radius", kPair, "1 1 0 0 0 1 -1\n2 3 10 0 0 2.5 1\n", DiffState::Chg},
    {"type", kPair, "1 1 0 0 0 1 -1\n2 4 10 0 0 2 1\n", DiffState::Chg},
    {"position", kPair, "1 1 0 0 0 1 -1\n2 3 10 0.5 0 2 1\n", DiffState::Chg},
    {"tiny position", kPair, "1 1 0 0 0 1 -1\n2 3 10.00001 0 0 2 1\n", DiffState::Chg},
    {"attribute word", kPair, "1 1 0 0 0 1 -1\n2 3 10 0 0 2 1\n#Tulk!-1=00010000\n", DiffState::Chg},
    {"attribute line by id", kPair, kPair + "#Tulk!2=00010000\n", DiffState::Chg},
    {"one annotation more", kPair + "#Tulk!2@name=a\n", kPair + "#Tulk!2@name=a\n#Tulk!2@note\n", DiffState::Chg},
    {"one annotation less", kPair + "#Tulk!2@name=a\n", kPair, DiffState::Chg},
    {"annotations reordered", kPair + "#Tulk!2@b=1\n#Tulk!2@a=2\n", kPair + "#Tulk!2@a=2\n#Tulk!2@b=1\n", DiffState::Eq},
    {"dot keys ignored", kPair + "#Tulk!2@.view=3\n", kPair, DiffState::Eq},
    // Lines for a node after later nodes' lines count as much as their own.
    {"annotation after the next node", kPair + "3 3 20 0 0 2 2\n", kPair + "3 3 20 0 0 2 2\n#Tulk!2@note\n",
     DiffState::Chg},
    {"attribute line after the next node", kPair + "#Tulk!2=00010000\n3 3 20 0 0 2 2\n",
     kPair + "3 3 20 0 0 2 2\n#Tulk!2=00010000\n", DiffState::Eq},
    {"attribute line after the next node differs", kPair + "3 3 20 0 0 2 2\n",
     kPair + "3 3 20 0 0 2 2\n#Tulk!2=00010000\n", DiffState::Chg},
    {"only shown", kPair, "1 1 0 0 0 1 -1\n", DiffState::Add},
    {"only reference", "1 1 0 0 0 1 -1\n", kPair, DiffState::Del},
};

class States : public ::testing::TestWithParam<state_case> {};

// A node found only in the reference still gets an entry, marked Del, so the lookup of node 2 has
// to succeed for each row. Node 1 stays equal even where its link to node 2 exists on one side
// only: gaining or losing a neighbour does not change a node's own state.
TEST_P(States, NodeTwo) {
  Loaded fx;
  const auto s = fx.load({GetParam().shown}, {GetParam().reference});
  ASSERT_TRUE(s->_data.nodes.contains(2));
  EXPECT_EQ(s->_data.nodes.at(2).state, GetParam().node2);
  EXPECT_EQ(s->_data.nodes.at(1).state, DiffState::Eq);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "tiny position"
// becomes "tiny_position". Names must also stay distinct after the replacement, or registration
// fails.
INSTANTIATE_TEST_SUITE_P(Table, States, ::testing::ValuesIn(kStates), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

TEST(Load, AnnotationsSplitByALaterNodeEndSorted) {
  Loaded fx;
  const std::string three = "3 3 20 0 0 2 2\n";
  // The shown file has both annotations after node 3, b first; the reference has a before node 3
  // and b after it. Both lists must end as a, b, without the "#Tulk!2@" prefix.
  const auto s = fx.load({kPair + three + "#Tulk!2@b\n#Tulk!2@a\n"}, {kPair + "#Tulk!2@a\n" + three + "#Tulk!2@b\n"});
  const NodeData& n = s->_data.nodes.at(2);
  EXPECT_EQ(n.state, DiffState::Eq);
  EXPECT_EQ(n.annots, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n.annots0, (std::vector<std::string>{"a", "b"}));
}

TEST(Load, ReorderedAnnotationsEndSorted) {
  Loaded fx;
  const auto s = fx.load({kPair + "#Tulk!2@b=1\n#Tulk!2@a=2\n"}, {kPair + "#Tulk!2@a=2\n#Tulk!2@b=1\n"});
  // annots holds the shown side and annots0 the reference side. Both are sorted, which is why the
  // order in the files cannot make the node count as changed.
  const NodeData& n = s->_data.nodes.at(2);
  EXPECT_EQ(n.annots, (std::vector<std::string>{"a=2", "b=1"}));
  EXPECT_EQ(n.annots0, (std::vector<std::string>{"a=2", "b=1"}));
}

TEST(Load, BothVersionsAndLinkStates) {
  Loaded fx;
  // Shown: 1-2, 2-3. Reference: 1-2, 1-4, and node 4 alone there.
  const auto s = fx.load({"1 1 0 0 0 1 -1\n2 3 10 0 0 2 1\n3 3 20 0 0 2 2\n"},
                         {"1 1 0 0 0 1 -1\n2 3 11 1 0 3 1\n4 3 5 5 5 1 1\n"});
  const auto& nodes = s->_data.nodes;
  const NodeData& two = nodes.at(2);
  EXPECT_EQ(two.state, DiffState::Chg);
  EXPECT_EQ(two.pos.x, 10);
  // The offset runs from shown to reference: x is 11 - 10 = 1 and y is 1 - 0 = 1.
  EXPECT_EQ(two.dpos.x, 1);
  EXPECT_EQ(two.dpos.y, 1);
  EXPECT_EQ(two.radius, 2);
  EXPECT_EQ(two.radius0, 3);
  EXPECT_EQ(two.attr.ipos[0], 10 * 1024);
  EXPECT_EQ(two.attr0.ipos[0], 11 * 1024);
  EXPECT_EQ(nodes.at(3).state, DiffState::Add);
  EXPECT_EQ(nodes.at(4).state, DiffState::Del);
  // A node that only the reference has keeps its reference position in pos, the field that
  // otherwise holds the shown one.
  EXPECT_EQ(nodes.at(4).pos.x, 5);
  // Link states are separate from node states: 1-2 is in both files and stays equal although node
  // 2 itself changed. The last two checks look up link 1-4 from either end, since both nodes store
  // it and must agree.
  EXPECT_EQ(const_cast<NodeData&>(nodes.at(1)).find_link(2)->state, DiffState::Eq);
  EXPECT_EQ(const_cast<NodeData&>(nodes.at(2)).find_link(3)->state, DiffState::Add);
  EXPECT_EQ(const_cast<NodeData&>(nodes.at(4)).find_link(1)->state, DiffState::Del);
  EXPECT_EQ(const_cast<NodeData&>(nodes.at(1)).find_link(4)->state, DiffState::Del);
}

TEST(Load, WithoutReferenceEverythingIsEqual) {
  Loaded fx;
  const auto s = fx.load({kPair + "#Tulk!2@name=x\n3 0 1 1 1 1 -1\n#Tulk!3/1\n"});
  for (auto& [id, n] : s->_data.nodes) {
    EXPECT_EQ(n.state, DiffState::Eq) << id;
    n.for_each_link([&](const tulk::show::LinkData& l) { EXPECT_EQ(l.state, DiffState::Eq) << id << "/" << l.id; });
  }
  // One link comes from node 2 naming node 1 as its parent, the other from the loop line
  // "#Tulk!3/1".
  EXPECT_EQ(s->_data.nodes.at(1).link_count(), 2u);
}

struct root_case {
  const char* annotation;
  bool root;
};

// The key must be exactly "root", so "rooted" and ".root" do not mark the node. A missing, empty
// or other value is accepted, but "seg12" is not, while the shorter "se" still is.
const root_case kRoots[] = {
    {"#Tulk!1@root\n", true},       {"#Tulk!1@root=\n", true},      {"#Tulk!1@root=7\n", true},
    {"#Tulk!1@root=cell\n", true},  {"#Tulk!1@root=seg12\n", false}, {"#Tulk!1@root=se\n", true},
    {"#Tulk!1@rooted\n", false},    {"#Tulk!1@.root\n", false},
};

TEST(Load, RootRules) {
  for (const root_case& c : kRoots) {
    Loaded fx;
    const auto s = fx.load({"1 1 0 0 0 1 -1\n" + std::string(c.annotation)});
    EXPECT_EQ(s->_data.nodes.at(1).is_root, c.root) << c.annotation;
  }
}

// Covers a node in both files and one in the reference only. The annotation is still kept in
// annots0; it just has no effect on is_root.
TEST(Load, ReferenceFilesNeverMarkRoots) {
  Loaded fx;
  const auto s = fx.load({"1 1 0 0 0 1 -1\n"}, {"1 1 0 0 0 1 -1\n#Tulk!1@root\n2 0 1 1 1 1 -1\n#Tulk!2@root\n"});
  EXPECT_FALSE(s->_data.nodes.at(1).is_root);
  EXPECT_FALSE(s->_data.nodes.at(2).is_root);
  EXPECT_EQ(s->_data.nodes.at(1).annots0, std::vector<std::string>{"root"});
}

// An id may repeat across the two sides, where it pairs the versions of a node. Repeating it
// within one side is the "dup node" failure tested below.
TEST(Load, SameIdInShownAndReferenceIsOneNode) {
  Loaded fx;
  const auto s = fx.load({"5 1 0 0 0 1 -1\n"}, {"5 1 0 0 0 1 -1\n"});
  EXPECT_EQ(s->_data.nodes.size(), 1u);
  EXPECT_EQ(s->_data.nodes.at(5).state, DiffState::Eq);
}

TEST(Load, Bounds) {
  Loaded fx;
  auto s = fx.load({"1 1 2 3 4 1 -1\n"});
  // A single node gives a box without size, and the extent is then 1 rather than 0.
  EXPECT_EQ(s->_bbox_center, (tulk::vec3<double>{2, 3, 4}));
  EXPECT_EQ(s->_extent, 1);
  EXPECT_DOUBLE_EQ(s->_step_base, 0.0001);
  // Reference nodes widen the box too. The axes span 0 to 100, -20 to 0 and 0 to 300, so the
  // centre is (50, -10, 150) and the extent is the longest side, 300.
  s = fx.load({"1 1 0 0 0 1 -1\n2 1 100 -20 5 1 1\n"}, {"3 1 0 0 300 1 -1\n"});
  EXPECT_EQ(s->_bbox_center, (tulk::vec3<double>{50, -10, 150}));
  EXPECT_EQ(s->_extent, 300);
  s = fx.load({"# only a comment\n"});
  EXPECT_EQ(s->_bbox_center, (tulk::vec3<double>{0, 0, 0}));
  EXPECT_EQ(s->_extent, 1);
}

TEST(Load, BoundsLeaveOutCoordinatesThatAreNotFinite) {
  const struct {
    const char* text;
    tulk::vec3<double> center;
    double extent;
  } cases[] = {
      {"1 1 inf 0 0 1 -1\n2 1 1 0 0 1 1\n", {1, 0, 0}, 1},
      {"1 1 nan 0 0 1 -1\n2 1 1 4 0 1 1\n", {1, 2, 0}, 4},
      {"1 1 0 0 -inf 1 -1\n2 1 0 0 10 1 1\n3 1 0 -30 nan 1 2\n", {0, -15, 10}, 30},
      {"1 1 inf -inf nan 1 -1\n", {0, 0, 0}, 1},
  };
  // Values are left out one coordinate at a time, not by whole node: in the second case x comes
  // from node 2 alone, yet y still spans node 1's 0 to node 2's 4, giving centre 2 and extent 4.
  // With nothing finite left, the result is that of an empty file.
  for (const auto& c : cases) {
    Loaded fx;
    const auto s = fx.load({c.text});
    EXPECT_EQ(s->_bbox_center, c.center) << c.text;
    EXPECT_EQ(s->_extent, c.extent) << c.text;
    // Each line of these texts is one node, so counting newlines shows that nodes with such
    // coordinates are still loaded.
    EXPECT_EQ(s->_data.nodes.size(), static_cast<std::size_t>(std::count(c.text, c.text + std::strlen(c.text), '\n')));
  }
}

struct failure_case {
  const char* name;
  std::vector<std::string> shown, reference;
  int failing;  // index of the failing file: shown ones first
  std::string message;
};

// Columns count from 1: in "2 1 1 0 zero" the bad word starts at column 9. The row with
// "#Tulk!2/1" and "#Tulk!1/2" shows that a link has no direction, so naming it from the other end
// is a duplicate.
const failure_case kFailures[] = {
    {"id in two shown files", {"5 1 0 0 0 1 -1\n", "5 1 1 1 1 1 -1\n"}, {}, 1, "dup node"},
    {"id twice in the references", {"5 1 0 0 0 1 -1\n"}, {"5 1 0 0 0 1 -1\n", "5 1 0 0 0 1 -1\n"}, 2, "dup node"},
    {"parent and loop line", {"1 1 0 0 0 1 -1\n2 1 1 0 0 1 1\n#Tulk!2/1\n"}, {}, 0, "dup link"},
    {"loop line twice", {"1 1 0 0 0 1 -1\n2 1 1 0 0 1 -1\n#Tulk!2/1\n#Tulk!1/2\n"}, {}, 0, "dup link"},
    {"link twice in the references", {"1 1 0 0 0 1 -1\n"}, {"1 1 0 0 0 1 -1\n2 1 1 0 0 1 1\n#Tulk!1/2\n"}, 1, "dup link"},
    {"refused line", {"1 1 0 0 0 1 -1\n2 1 1 0 zero 1 1\n"}, {}, 0, "line 2: column 9: expected a number"},
    {"parent defined later", {"1 1 0 0 0 1 2\n2 1 1 0 0 1 -1\n"}, {}, 0,
     "line 1: column 13: parent 2 of node 1 is not defined before it"},
};

TEST(Load, Failures) {
  for (const failure_case& c : kFailures) {
    Loaded fx;
    tulk::show::SessionArgs args;
    int n = 0;
    std::vector<std::string> paths;
    // The counter runs on through the reference files, which keeps the file names distinct and
    // makes the order of paths match the failing index.
    for (const std::string& t : c.shown) args.swc_files.push_back(paths.emplace_back(fx.file(std::to_string(n++) + ".swc", t)));
    for (const std::string& t : c.reference) args.diff_files.push_back(paths.emplace_back(fx.file(std::to_string(n++) + ".swc", t)));
    try {
      fx.load_files(args);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const load_failure& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
      EXPECT_EQ(e.file(), paths[static_cast<std::size_t>(c.failing)]) << c.name;
    }
  }
}

TEST(Load, CompressedFiles) {
  Loaded fx;
  const std::string text = "1 1 0 0 0 1 -1\n2 3 10 0 0 2 1\n";
  tulk::show::SessionArgs good;
  good.swc_files = {fx.file("a.swc.gz", gzip_bytes(text))};
  EXPECT_EQ(fx.load_files(good)->_data.nodes.size(), 2u);

  // Twenty bytes cover the 10-byte gzip header and the start of the compressed data, so this file
  // begins correctly and only its end is absent.
  const std::string cut = gzip_bytes(text).substr(0, 20);
  const std::pair<std::string, std::string> bad[] = {
      {fx.file("plain.swc.gz", text), "not valid gzip data"},
      {fx.file("empty.swc.gz", ""), "not valid gzip data"},
      {fx.file("cut.swc.gz", cut), "not valid gzip data"},
  };
  for (const auto& [path, message] : bad) {
    tulk::show::SessionArgs args;
    args.swc_files = {path};
    try {
      fx.load_files(args);
      ADD_FAILURE() << path << ": loaded";
    } catch (const load_failure& e) {
      EXPECT_EQ(e.what(), message) << path;
    }
  }
  // Only ".gz" in small letters means gzip: this one is read as text.
  tulk::show::SessionArgs upper;
  upper.swc_files = {fx.file("a.swc.GZ", gzip_bytes(text))};
  try {
    fx.load_files(upper);
    ADD_FAILURE() << "a .GZ file loaded";
  } catch (const load_failure& e) {
    // Only the start is compared, because the rest of the message depends on the compressed bytes.
    EXPECT_TRUE(std::string(e.what()).starts_with("line 1: ")) << e.what();
  }
}

TEST(Load, MissingOrFolderFile) {
  Loaded fx;
  tulk::show::SessionArgs args;
  // The shown file is good, so the error has to name the reference file. args is passed by copy
  // and stays usable for the checks and the second attempt.
  args.swc_files = {fx.file("a.swc", kPair)};
  args.diff_files = {(fx.dir() / "missing.swc").string()};
  try {
    fx.load_files(args);
    ADD_FAILURE() << "loaded";
  } catch (const load_failure& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open: No such file or directory");
    EXPECT_EQ(e.file(), args.diff_files[0]);
  }
  args.diff_files = {fx.dir().string()};
  EXPECT_THROW(fx.load_files(args), load_failure);
}

TEST(NodeDataLinks, InlineThenVector) {
  NodeData n;
  for (std::int64_t id = 1; id <= 4; ++id) {
    auto [l, added] = n.link_ins(id * 10);
    ASSERT_TRUE(added);
    // A new entry comes back blank, with id 0 and state Del. The caller must store the id before
    // the next lookup, or the entry cannot be found under it.
    EXPECT_EQ(l->id, 0);
    EXPECT_EQ(l->state, DiffState::Del);
    l->id = id * 10;
  }
  EXPECT_EQ(n.link_count(), 4u);
  for (std::int64_t id = 1; id <= 4; ++id) {
    auto [l, added] = n.link_ins(id * 10);
    EXPECT_FALSE(added);
    // Links keep their insertion order, so id 30 is found at index 2, and the returned pointer is
    // the stored entry itself.
    EXPECT_EQ(l, &n.link(static_cast<std::uint64_t>(id - 1)));
  }
  EXPECT_EQ(n.link_count(), 4u);
  EXPECT_EQ(n.root_id, -1);
}

// Every link where a scan of the list in order finds it, with few links
// and with many (a soma's), also after some were dropped.
TEST(NodeDataLinks, ManyFoundWhereTheirOrderPutsThem) {
  for (const int count : {3, 33, 34, 35, 36, 1000}) {
    NodeData n;
    std::vector<std::int64_t> model;  // the ids in their order
    const auto add = [&](std::int64_t id) {
      auto [l, added] = n.link_ins(id);
      ASSERT_TRUE(added) << count << ' ' << id;
      l->id = id;
      l->state = DiffState::Add;
      model.push_back(id);
    };
    // Compares count, order and lookups with the model. A failed ASSERT leaves only this lambda,
    // so the test itself carries on.
    const auto expect_model = [&](const char* what) {
      ASSERT_EQ(n.link_count(), model.size()) << what << ' ' << count;
      for (std::size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(n.link(i).id, model[i]) << what << ' ' << count;
        auto [l, added] = n.link_ins(model[i]);
        ASSERT_FALSE(added) << what << ' ' << count << ' ' << model[i];
        ASSERT_EQ(l, &n.link(i)) << what << ' ' << count << ' ' << model[i];
      }
      // Zero is the id of a blank entry, and 1 << 40 would turn into 0 if ids were cut to 32 bits;
      // neither may match a link.
      for (const std::int64_t absent : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{1} << 40})
        EXPECT_EQ(n.find_link(absent), nullptr) << what << ' ' << count;
    };
    // Ids in no order, some negative.
    for (int i = 1; i <= count; ++i) add((i * 7919 % 10007) * (i % 5 == 0 ? -1 : 1));
    // 10007 is prime, so the multiples of 7919 give distinct ids from 1 to 10006 for up to 1000
    // links, with every fifth negated: the first is 7919, the fifth -9574.
    expect_model("added");
    // Dropping must keep the order of the remaining links and leave lookups by id correct. Testing
    // for a nonzero remainder also works for negative ids, whose remainder is zero or negative.
    n.keep_links_if([](const tulk::show::LinkData& l) { return l.id % 3 != 0; });
    std::erase_if(model, [](std::int64_t id) { return id % 3 == 0; });
    for (const std::int64_t id : model) EXPECT_EQ(n.find_link(id)->state, DiffState::Add) << count << ' ' << id;
    expect_model("some dropped");
    // These ids lie above 10006, so none repeats an earlier one. With count 3 nothing was dropped,
    // and the list grows here from 3 links to 43, past the sizes 33 to 36 that are also tested
    // directly.
    for (std::int64_t id = 20000; id < 20040; ++id) add(id);
    expect_model("more added");
  }
}

}  // namespace
