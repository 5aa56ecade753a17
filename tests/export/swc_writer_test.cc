// The SWC walk and the split grouping on small models worked out by hand:
// walk order, parents, loop lines, the attribute line, sorted properties,
// the groups' codes, order and file names, and the safe writing into the
// split folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/output-file.hh"
#include "corelib/swc.hh"
#include "export/exporter.hh"
#include "export/split-export.hh"
#include "export/swc-walk.hh"
#include "fix/graph/edge-model.hh"
#include "testutil/temp-dir.hh"

namespace {

using tulk::edge_model;
using tulk::node_attr;
using tulk::node_id;
using namespace tulk::exporter;
namespace fs = std::filesystem;

// Models are described as a model_state of chains and properties, loaded by build() and then
// walked by save_swc_impl. The walk feeds either an swc_output, whose text is compared, or a
// Cache, from which form_groups makes the groups of a split export. split_file_name turns a group
// and its position into a file name, and write_output_file_at puts a file into an open folder. The
// last tests join these steps in an Exporter whose model is empty or filled directly, so no server
// is needed.
node_attr at(std::uint32_t id, tulk::misc_attr flags = 0) {
  node_attr a(id, 0, 0, 1.0, 2);
  a.misc |= flags;
  return a;
}

// The flags go to the second point alone, the one added while points holds exactly one. A chain of
// a single id is a lone vertex and ignores them.
tulk::model_state::edge chain(std::vector<std::uint32_t> ids, tulk::misc_attr flags_of_second = 0) {
  tulk::model_state::edge e;
  for (auto id : ids) {
    e.nodes.push_back(id);
    e.points.push_back(at(id, e.points.size() == 1 ? flags_of_second : 0));
  }
  return e;
}

// Built through the loader and the updater, as a replay builds it.
void build(edge_model& m, const tulk::model_state& st) {
  std::stringbuf sb;
  ASSERT_TRUE(st.save(sb));
  {
    // The block ends the loader before the updater is made on the same model. init() returns the
    // commit number it read, which shows that the state was taken in.
    edge_model::loader ld(m);
    ASSERT_EQ(ld.init(sb), st.commit_num);
  }
  edge_model::updater up(m);
  ASSERT_TRUE(up.apply());
}

// A chain under a root (node 2 examined, with a flag above bit 16), a
// chain with a root at either end, a branch carrying "raise", a ring and a
// lone vertex; every id raised by o.
tulk::model_state fixture(std::uint32_t o = 0) {
  tulk::model_state st;
  st.commit_num = 9;
  // Chains are joined by repeating an id: 12 ends one chain and starts two, which makes the
  // branch, and 20 and 22 are shared by the two halves of the ring.
  st.edges = {chain({o + 1, o + 2, o + 3}, (1u << 16) | (1u << 20)),
              chain({o + 30, o + 31, o + 32, o + 33}),
              chain({o + 10, o + 11, o + 12}),
              chain({o + 12, o + 13}),
              chain({o + 12, o + 14}),
              chain({o + 20, o + 21, o + 22}),
              chain({o + 22, o + 23, o + 20}),
              chain({o + 40})};
  // Given out of order on purpose, by node and within node 12, so the output shows both levels of
  // sorting.
  st.props = {{o + 33, "root=b"}, {o + 1, "root=alpha"}, {o + 30, "root=a"},
              {o + 10, "raise=1"}, {o + 12, "zz=last"}, {o + 12, "err=x"}};
  return st;
}

std::string line(node_id id, long parent) {
  return std::to_string(id) + " 2 " + std::to_string(id) + ".0000 0.0000 0.0000 1 " + std::to_string(parent) + "\n";
}

// save_swc_impl writes nodes, loops and properties but no file header, so an empty model gives an
// empty text. The view is held for the whole walk.
std::string walk_text(edge_model& m) {
  std::ostringstream os;
  tulk::swc_output out(os);
  const auto view = m.lock_read();
  save_swc_impl(out, view);
  return os.str();
}

// The walk of fixture(o).
std::string hand_worked(std::uint32_t o) {
  // Only real ids are shifted by o; the -1 of a root must stay as it is.
  const auto l = [o](std::uint32_t id, long parent) { return line(o + id, parent < 0 ? parent : o + parent); };
  const auto id = [o](std::uint32_t n) { return std::to_string(o + n); };
  // Node 2 keeps type, radius and bit 16; bit 20 goes.
  char attr[32];
  std::snprintf(attr, sizeof attr, "#Tulk!-1=%08X\n", at(o + 2).misc | (1u << 16));
  return l(1, -1) + l(2, 1) + attr + l(3, 2) +  //
         l(30, -1) + l(31, 30) + l(32, 31) + l(33, -1) + "#Tulk!" + id(33) + "/" + id(32) + "\n" +
         l(10, -1) + l(11, 10) + l(12, 11) + l(13, 12) + l(14, 12) +
         l(20, -1) + l(21, 20) + l(22, 21) + l(23, 22) + "#Tulk!" + id(23) + "/" + id(20) + "\n" +
         l(40, -1) + "#Tulk!" + id(1) + "@root=alpha\n#Tulk!" + id(10) + "@raise=1\n#Tulk!" + id(12) +
         "@err=x\n#Tulk!" + id(12) + "@zz=last\n#Tulk!" + id(30) + "@root=a\n#Tulk!" + id(33) + "@root=b\n";
}

TEST(SwcWalk, HandWorkedModel) {
  edge_model m;
  build(m, fixture());
  // Roots 1, 30, 33 first; 33's link to 32 (reached from 30) is a loop.
  // Then 10 onwards in id order, depth first; 23 closes the ring: parent
  // 22 (its larger processed neighbour), a loop to 20.
  char attr[32];
  std::snprintf(attr, sizeof attr, "#Tulk!-1=%08X\n", at(2).misc | (1u << 16));
  // Type 2 and radius 1 give 3802 and bit 16 adds 10000. Had bit 20 been kept as well, the value
  // would be 00113802.
  EXPECT_STREQ(attr, "#Tulk!-1=00013802\n");
  const std::string want = line(1, -1) + line(2, 1) + attr + line(3, 2) +  //
                           line(30, -1) + line(31, 30) + line(32, 31) + line(33, -1) + "#Tulk!33/32\n" +
                           line(10, -1) + line(11, 10) + line(12, 11) + line(13, 12) + line(14, 12) +
                           line(20, -1) + line(21, 20) + line(22, 21) + line(23, 22) + "#Tulk!23/20\n" +
                           line(40, -1) +
                           "#Tulk!1@root=alpha\n#Tulk!10@raise=1\n#Tulk!12@err=x\n#Tulk!12@zz=last\n"
                           "#Tulk!30@root=a\n#Tulk!33@root=b\n";
  EXPECT_EQ(walk_text(m), want);
  // Ties the helper to the text spelled out above, so the test with shifted ids rests on a checked
  // expectation.
  EXPECT_EQ(hand_worked(0), want);
}

// Ids far above the node count are marked in a hash table instead of an
// array by id: the same walk.
TEST(SwcWalk, SparseIdsWalkAsDenseOnes) {
  // The model has 17 nodes, and its largest id is 1040 in the first round and 100040 in the
  // second.
  for (const std::uint32_t o : {1000u, 100000u}) {  // array, then hash table
    SCOPED_TRACE(o);
    edge_model m;
    build(m, fixture(o));
    EXPECT_EQ(walk_text(m), hand_worked(o));
  }
}

TEST(SwcWalk, EmptyModelWritesNothing) {
  edge_model m;
  EXPECT_EQ(walk_text(m), "");
}

// ----- grouping

std::vector<Group> groups_of(edge_model& m, Cache& cache) {
  {
    // The same walk that writes a file fills the cache here. form_groups then works from the cache
    // alone, after the view has been released.
    const auto view = m.lock_read();
    save_swc_impl(cache, view);
  }
  return form_groups(cache);
}

TEST(SplitGroups, CodesOrderAndNames) {
  edge_model m;
  build(m, fixture());
  Cache cache;
  const auto groups = groups_of(m, cache);
  // 10's tree is raised: it leads; the unnamed 20 and 40 gather apart;
  // alpha and the joined a+b go behind "999".
  std::vector<std::string> names;
  for (std::size_t i = 0; i < groups.size(); ++i) names.push_back(split_file_name(groups[i], i, false));
  // The code sorts the groups and picks the form of the name: 0 for one named tree, 5 for several
  // named trees, 10 for unnamed ones. As one group here is raised, the others get 1000 added,
  // which puts them behind it and shows as 999 in the name. The raised tree has no name, so it is
  // JUNK with code 10, apart from the other JUNK at 1010.
  EXPECT_EQ(names, (std::vector<std::string>{"000-JUNK.swc", "999001@alpha.swc", "999002-2-TREES.swc",
                                             "999003-JUNK.swc"}));
  EXPECT_EQ(groups[0].code, 10);
  EXPECT_EQ(groups[1].code, 1000);
  EXPECT_EQ(groups[2].code, 1005);
  EXPECT_EQ(groups[3].code, 1010);
  EXPECT_EQ(groups[0].nodes, 5u);
  // Four nodes in the ring and the lone vertex 40.
  EXPECT_EQ(groups[3].nodes, 5u);
  EXPECT_EQ(groups[3].trees, 2u);
  // A joined tree points to the smallest root of its group: 40 to 20 through the gathering of
  // unnamed trees, 33 to 30 through the loop 33/32.
  EXPECT_EQ(cache.tree.at(40), 20u);
  EXPECT_EQ(cache.tree.at(33), 30u);
}

TEST(SplitGroups, NamedTreesBySizeThenSmallestRoot) {
  tulk::model_state st;
  st.edges = {chain({1, 2}), chain({3, 4, 5}), chain({6, 7}), chain({8})};
  // b has three nodes and leads; a and c have two each, so root 1 goes before root 6. An empty
  // name still counts as a name: 8 gets a file of its own, with '_' in place of the text, and not
  // JUNK. Nothing is raised, so no 999 appears.
  st.props = {{6, "root=c"}, {1, "root=a"}, {3, "root=b"}, {8, "root="}};
  edge_model m;
  build(m, st);
  Cache cache;
  const auto groups = groups_of(m, cache);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < groups.size(); ++i) names.push_back(split_file_name(groups[i], i, true));
  EXPECT_EQ(names, (std::vector<std::string>{"000@b.swc.gz", "001@a.swc.gz", "002@c.swc.gz", "003@_.swc.gz"}));
}

TEST(SplitGroups, LoopToAnUnnamedTreeJoinsTheGathering) {
  // Fed by hand: the walk itself never links a named tree to an unnamed one.
  Cache cache;
  cache.node(1, 0, at(1));
  cache.node(2, 1, at(2));
  cache.node(5, 0, at(5));
  // This ties 5, which has no name, to the tree of 1, which is named n. One unnamed member is
  // enough to send both to the unnamed gathering, where 7 joins them: three trees with nodes 1, 2,
  // 5 and 7. The tree of 9 is smaller but named, so it comes first.
  cache.loop(5, 2);
  cache.node(7, 0, at(7));
  cache.node(9, 0, at(9));
  cache.annot(1, "root", "n");
  cache.annot(9, "root", "m");
  const auto groups = form_groups(cache);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(split_file_name(groups[0], 0, false), "000@m.swc");
  EXPECT_EQ(split_file_name(groups[1], 1, false), "001-JUNK.swc");
  EXPECT_EQ(groups[1].trees, 3u);
  EXPECT_EQ(groups[1].nodes, 4u);
}

struct name_case {
  const char* what;
  std::string name;
  std::string want;
};

TEST(SplitNames, PositionsAndSanitisedNames) {
  // The second value is the number of trees, printed for code 5, and the fourth is the code. Codes
  // from 1000 up put 999 before the position. Positions are padded to three digits but never cut,
  // so 7 gives 007 and 12345 stays whole.
  const Group named{1, 1, "n", 0, 1}, joined{1, 3, "", 5, 1}, junk{1, 2, "", 1010, 1}, raised{1, 1, "x", 1000, 1};
  EXPECT_EQ(split_file_name(named, 7, false), "007@n.swc");
  EXPECT_EQ(split_file_name(named, 99, false), "099@n.swc");
  EXPECT_EQ(split_file_name(named, 999, false), "999@n.swc");
  EXPECT_EQ(split_file_name(named, 1000, false), "1000@n.swc");
  EXPECT_EQ(split_file_name(named, 12345, true), "12345@n.swc.gz");
  EXPECT_EQ(split_file_name(joined, 1, false), "001-3-TREES.swc");
  EXPECT_EQ(split_file_name(junk, 2, true), "999002-JUNK.swc.gz");
  EXPECT_EQ(split_file_name(raised, 4, false), "999004@x.swc");

  const std::string e_acute = "\xc3\xa9";
  std::string long_utf8;
  while (long_utf8.size() < 199) long_utf8 += "a";
  long_utf8 += e_acute + "tail";  // the two bytes straddle byte 200
  // Slashes and control characters each become '_', and a name that is empty or starts with a dot
  // gets one in front, so "../up" becomes "_.._up". The second case passes its length because the
  // text contains a zero byte, at which a plain literal would end.
  const std::vector<name_case> cases = {
      {"slashes", "../up/and/away", "_.._up_and_away"},
      {"control characters", std::string("a\tb\nc\0d\x7f", 8), "a_b_c_d_"},
      {"empty", "", "_"},
      {"dot", ".", "_."},
      {"dot dot", "..", "_.."},
      {"hidden", ".hidden", "_.hidden"},
      {"kept", "cell 7 " + e_acute, "cell 7 " + e_acute},
      {"300 bytes", std::string(300, 'x'), std::string(200, 'x')},
      {"cut at a character", long_utf8, std::string(199, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_part(c.name), c.want) << c.what;
}

// ----- writing inside a folder

class FolderOutput : public ::testing::Test {
 protected:
  void SetUp() override { dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  // TearDown runs before the members are destroyed, so the descriptor is closed before the
  // temporary folders go.
  void TearDown() override { ::close(dirfd); }
  std::set<std::string> entries() const {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(dir.path())) s.insert(e.path().filename().string());
    return s;
  }
  tulk_test::TempDir dir{"split-out"};
  tulk_test::TempDir elsewhere{"split-elsewhere"};
  int dirfd = -1;
};

TEST_F(FolderOutput, SymbolicLinkIsReplacedNotFollowed) {
  const auto victim = elsewhere / "victim";
  tulk_test::write_file(victim, "keep");
  fs::create_symlink(victim, dir / "000@a.swc");
  // The new text is put under the name itself, so the link disappears and its target outside the
  // folder stays untouched.
  tulk::write_output_file_at(dirfd, "000@a.swc", {}, [](std::ostream& os) { os << "new\n"; });
  EXPECT_EQ(tulk_test::read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "000@a.swc"));
  EXPECT_EQ(tulk_test::read_file(dir / "000@a.swc"), "new\n");
  EXPECT_EQ(entries(), std::set<std::string>{"000@a.swc"});
}

TEST_F(FolderOutput, FailedFillLeavesTheOldFileAndNoTemporary) {
  tulk_test::write_file(dir / "f.swc", "old");
  // The fill fails after some text has been written. Its exception must reach the caller, and the
  // half-written text must not reach f.swc.
  EXPECT_THROW(tulk::write_output_file_at(dirfd, "f.swc", {}, [](std::ostream& os) {
                 os << "half";
                 throw std::runtime_error("failed to write node");
               }),
               std::runtime_error);
  EXPECT_EQ(tulk_test::read_file(dir / "f.swc"), "old");
  EXPECT_EQ(entries(), std::set<std::string>{"f.swc"});
}

TEST_F(FolderOutput, NewFilesFollowTheUmaskReplacedOnesKeepTheirMode) {
  // A umask of 027 leaves a new file at 0640. The file to be replaced is set to 0600, so a mode
  // taken from the umask instead of the old file would show.
  const mode_t old_mask = ::umask(027);
  tulk_test::write_file(dir / "kept.swc", "old");
  fs::permissions(dir / "kept.swc", fs::perms::owner_read | fs::perms::owner_write);
  for (const char* name : {"new.swc", "kept.swc"})
    tulk::write_output_file_at(dirfd, name, {}, [](std::ostream& os) { os << "x\n"; });
  ::umask(old_mask);
  const auto mode = [&](const char* name) { return fs::status(dir / name).permissions() & fs::perms::all; };
  EXPECT_EQ(mode("new.swc"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(mode("kept.swc"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FolderOutput, NamesThatLeaveTheFolderAreRefused) {
  // An empty name, the folder itself, its parent and anything with a slash are not plain names
  // inside the folder. Each is refused before a file is made.
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_THROW(tulk::write_output_file_at(dirfd, name, {}, [](std::ostream&) {}), tulk::output_file_error) << name;
  }
  EXPECT_TRUE(entries().empty());
}

// ----- the writers on an Exporter that replayed nothing over the network

tulk::exporter::export_args args_for(const fs::path& output, bool split) {
  tulk::exporter::export_args a;
  a.host = "h";
  a.port = 7;
  a.repo = "r";
  a.output = output.string();
  a.split = split;
  return a;
}

std::string head_of(const std::string& comment) {
  std::ostringstream os;
  tulk::swc_output out(os);
  out.header();
  return os.str() + comment;
}

TEST(Writers, EmptyModel) {
  tulk_test::TempDir dir("empty-out");
  {
    Exporter ex(args_for(dir / "one.swc", false));
    EXPECT_EQ(ex.swc_comment(), "# Repo: h:7/r\n# Commits: 0\n\n");
    ex.save_swc();
    // An empty model still gives a file with its header and comment, while the split export below
    // creates its folder and no file, as there are no groups.
    EXPECT_EQ(tulk_test::read_file(dir / "one.swc"), head_of(ex.swc_comment()));
  }
  Exporter ex(args_for(dir / "split", true));
  ex.save_swc_split();
  EXPECT_TRUE(fs::is_directory(dir / "split"));
  EXPECT_TRUE(fs::is_empty(dir / "split"));
}

TEST(Writers, FailedGroupKeepsEarlierFilesAndLeavesNoTemporary) {
  tulk_test::TempDir dir("split-fail");
  Exporter ex(args_for(dir / "split", true));
  tulk::model_state st;
  st.edges = {chain({1, 2, 3}), chain({5, 6})};
  st.props = {{1, "root=big"}, {5, "root=small"}};
  build(ex.model(), st);
  // Three nodes against two put big at 000 and small at 001, so the first file is finished before
  // the second meets this folder, which is not empty and cannot be replaced by a file.
  fs::create_directories(dir / "split" / "001@small.swc" / "full");  // a folder in the way
  try {
    ex.save_swc_split();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to close file");
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "split")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"000@big.swc", "001@small.swc"}));
  EXPECT_TRUE(fs::is_regular_file(dir / "split" / "000@big.swc"));
}

}  // namespace
