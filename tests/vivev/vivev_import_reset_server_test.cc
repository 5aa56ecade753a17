// tulk-vivev --import, --import-fin, --reset, --reset-all and --diff end to
// end against the real tulk-vovoro on loopback TLS (throwaway CA).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/packed-ids.hh"
#include "export/export-run.hh"
#include "import-gzip.hh"
#include "repo-records.hh"
#include "vivev-run.hh"

namespace {

using vivev_testing::gzip;
using export_testing::open_repo;
using server_testing::server_fixture;
using vivev_testing::delta_of;
using vivev_testing::run_vivev;

constexpr const char* kRootPw = "r00t-Secret";
constexpr const char* kAnnPw = "ann-Secret-42";
// Identity transform, cubes of 64 64 16.
constexpr const char* kCatalog =
    "[ds]\nlocation=v.nrrd\nsize=10 10 10\n"
    "[hd]\npattern=z<u$z>.webm\nsize=4096 4096 1024\ncubesize=64 64 16\n";

// 30 nodes along x = 10 ... 300 (types 40 and -1 at 1 and 15); node 20 and
// the tip carry flag bits.
int chain_type(int i) { return i == 1 ? 40 : i == 15 ? -1 : 3; }
// A "#Tulk!-1=" line applies to the node written just before it, so it must follow that node's
// line at once. Node i lies at x = 10 * i with node i - 1 as its parent.
std::string chain_swc() {
  std::ostringstream os;
  for (int i = 1; i <= 30; ++i) {
    os << i << ' ' << chain_type(i) << ' ' << 10 * i << " 40 8 1.5 " << (i == 1 ? -1 : i - 1) << '\n';
    // Of the bits set here, 16 and 20 to 23, the import keeps 16, which the tests read back as
    // misc_examined.
    if (i == 20) os << "#Tulk!-1=00F10000\n";  // new nodes keep bit 16 only
    if (i == 30) os << "#Tulk!-1=00010000\n";
  }
  // The second property, whose key starts with a dot, is not imported: the tests expect root=n1
  // alone.
  os << "#Tulk!1@root=n1\n#Tulk!1@.hidden=1\n";
  return os.str();
}

class VivevImportReset : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tables, catalog and input are written before start(), so that the server finds them when it
    // comes up.
    srv.write_tables({{"root", 0, kRootPw}, {"ann", 2, kAnnPw}}, {{"brain", 1}});
    tulk_test::write_file(srv.conf / "DATA" / "brain.catalog", kCatalog);
    tulk_test::write_file(dir / "chain.swc.gz", gzip(chain_swc()));
    srv.start();
  }

  std::string locator(const std::string& user) const {
    return user + "@127.0.0.1:" + std::to_string(srv.port) + "/brain";
  }
  // The locator goes last on the command line and the password is sent as the first line of
  // standard input. Any user other than root gets ann's password.
  tulk_test::ChildResult vivev(std::vector<std::string> args, const std::string& user = "root") {
    args.push_back(locator(user));
    return run_vivev(args, std::string(user == "root" ? kRootPw : kAnnPw) + "\n");
  }

  // Reads as root whoever ran the command, so a test can also show that a refused user left
  // nothing behind.
  std::vector<server_testing::record> commits() { return vivev_testing::all_commits(srv.port, "root", kRootPw, "brain"); }

  server_fixture srv;
  tulk_test::TempDir dir;
};

TEST_F(VivevImportReset, ChainInThreePiecesWithTypesFlagsAndProps) {
  const auto r = vivev({"--import", (dir / "chain.swc.gz").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The origins lie 128 apart in x, two cubes of 64. With x = 10 * i this puts nodes 1 to 6, 7 to
  // 19 and 20 to 30 in the three pieces.
  EXPECT_NE(r.err.find("-64 -64 -16\n64 -64 -16\n192 -64 -16\n"), std::string::npos) << r.err;
  const auto all = commits();
  ASSERT_EQ(all.size(), 3u);
  std::vector<tulk::node_attr> points;
  std::vector<std::pair<std::uint32_t, std::string>> props;
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(all[k].info.type, tulk::delta_type::add_patch_);
    const auto d = delta_of<tulk::add_patch_>(all[k]);
    // The chain is cut between pieces, so each piece after the first carries one link back to a
    // node that is already committed.
    EXPECT_EQ(d.links.size(), k == 0 ? 0u : 1u);
    // Entries with neither position nor misc bits are not points of the chain. No real node is
    // lost here, since the smallest x is 10.
    for (const auto& [a, parent] : d.nodes)
      if (a.misc != 0 || a.ipos != std::array<std::int32_t, 3>{}) points.push_back(a);
    for (const auto& p : d.props) props.push_back(p);
  }
  ASSERT_EQ(points.size(), 30u);
  EXPECT_EQ(points[0].type(), 31u);  // SWC type 40
  EXPECT_EQ(points[1].type(), 3u);
  EXPECT_EQ(points[14].type(), 31u);  // SWC type -1
  // Positions are stored in units of 1/1024: x = 300 becomes 307200.
  EXPECT_EQ(points[29].ipos, (std::array<std::int32_t, 3>{300 * 1024, 40 * 1024, 8 * 1024}));
  EXPECT_EQ(points[29].flags(), tulk::misc_examined);
  EXPECT_EQ(points[29].misc & tulk::misc_radius_mask, tulk::radius_code::enc(1.5));
  // Ids in a delta count from 1 within the piece, so this is node 1 of the first piece.
  EXPECT_EQ(props, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "root=n1"}}));
}

// The graph the server holds after a restart, by position: the chain as
// the file gives it.
TEST_F(VivevImportReset, ChainSurvivesARestart) {
  ASSERT_EQ(vivev({"--import", (dir / "chain.swc.gz").string()}).status, 0);
  // A clean exit is required before the restart; what the new process serves must come from what
  // the old one stored.
  ASSERT_EQ(srv.stop(), 0);
  srv.start();
  auto c = open_repo(srv.port, "root", kRootPw, "brain");
  const server_testing::model_view m = server_testing::view_of(server_testing::model_of(*c));
  EXPECT_EQ(m.commits, 3u);
  ASSERT_EQ(m.nodes.size(), 30u) << m;
  std::map<std::int32_t, std::uint32_t> id_at_x;
  // Every node has its own x, so x identifies it without relying on the ids the server gave. The
  // size check below confirms that no two nodes share one.
  for (const auto& [id, a] : m.nodes) id_at_x[a.ipos[0]] = id;
  ASSERT_EQ(id_at_x.size(), 30u);
  std::set<std::pair<std::uint32_t, std::uint32_t>> links;
  for (int i = 1; i <= 30; ++i) {
    SCOPED_TRACE(i);
    const auto it = id_at_x.find(10 * i * 1024);
    ASSERT_NE(it, id_at_x.end());
    const tulk::node_attr& a = m.nodes.at(it->second);
    EXPECT_EQ(a.ipos, (std::array<std::int32_t, 3>{10 * i * 1024, 40 * 1024, 8 * 1024}));
    EXPECT_EQ(a.type(), chain_type(i) == 3 ? 3u : 31u);
    EXPECT_EQ(a.misc & tulk::misc_radius_mask, tulk::radius_code::enc(1.5));
    EXPECT_EQ(a.flags(), i == 20 || i == 30 ? tulk::misc_examined : 0u);
    if (i == 1) continue;
    const std::uint32_t parent = id_at_x.at(10 * (i - 1) * 1024);
    // The model names a link by its larger id first, so the pair is ordered the same way whichever
    // end is the parent. The 29 links include the two that join the pieces.
    links.emplace(std::max(it->second, parent), std::min(it->second, parent));
  }
  EXPECT_EQ(m.links, links);
  EXPECT_EQ(m.props, (std::multiset<std::pair<std::uint32_t, std::string>>{{id_at_x.at(10 * 1024), "root=n1"}}));
}

TEST_F(VivevImportReset, AnnotatorImportIsRefused) {
  const auto r = vivev({"--import", (dir / "chain.swc.gz").string()}, "ann");
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("fatal: commit refused by server\n"), std::string::npos) << r.err;
  // The refusal must leave the repository empty, with no piece of the chain stored.
  EXPECT_TRUE(commits().empty());
}

TEST_F(VivevImportReset, FinishedImportThenResets) {
  // Three nodes at x = 10, 20 and 30 fit in one piece, hence the single commit.
  tulk_test::write_file(dir / "small.swc", "1 3 10 40 8 1 -1\n2 3 20 40 8 1 1\n3 3 30 40 8 1 2\n");
  auto r = vivev({"--import-fin", (dir / "small.swc").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto all = commits();
  ASSERT_EQ(all.size(), 1u);
  // Id k within the piece becomes first + k - 1 in the repository: the three nodes are first,
  // first + 1 and first + 2.
  const std::uint32_t first = all[0].info.nid0;
  const auto piece = delta_of<tulk::add_patch_>(all[0]);
  for (const auto& [a, parent] : piece.nodes) EXPECT_TRUE(a.examined());
  // Both ends of the chain are marked, the root as well as the tip; the middle node is not.
  EXPECT_EQ(piece.props, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "state=end"}, {3, "state=end"}}));

  struct bad_diff {
    std::string text, err;
  };
  // Every text is a single line, so the 2, 3 and 4 in the messages are not line counts. They tell
  // apart junk after the first number, nothing after the slash, and junk after the second number.
  for (const auto& c : std::vector<bad_diff>{{"!1/2\n", "wrong diff format"},
                                             {"+\n", "cannot parse line"},
                                             {"+1x\n", "cannot parse line 2"},
                                             {"+1/\n", "cannot parse line 3"},
                                             {"+1/2x\n", "cannot parse line 4"}}) {
    tulk_test::write_file(dir / "bad.diff", c.text);
    r = vivev({"--reset", "--diff", (dir / "bad.diff").string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("fatal: " + c.err + "\n"), std::string::npos) << r.err;
  }
  r = vivev({"--reset", "--diff", (dir / "none.diff").string()});
  EXPECT_NE(r.err.find("fatal: failed to read file\n"), std::string::npos) << r.err;
  // None of the failed resets has sent a commit; the import is still the only one.
  EXPECT_EQ(commits().size(), 1u);

  // Names the middle node, first + 1. The reset clears that node's flag and removes the state
  // marks of its two neighbours.
  tulk_test::write_file(dir / "mid.diff", "+" + std::to_string(first + 1) + "\n");
  r = vivev({"--reset", "--diff", (dir / "mid.diff").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  all = commits();
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(all[1].info.type, tulk::delta_type::reset_proofread_);
  const auto reset = delta_of<tulk::reset_proofread_>(all[1]);
  // Compared in the packed form in which ids are sent, leading 0 included; the later commit is
  // unpacked before it is compared.
  EXPECT_EQ(reset.nodes, (std::vector<std::uint32_t>{0, first + 1}));
  EXPECT_EQ(reset.props, (std::vector<std::pair<tulk::node_id, std::string>>{{first, "state"}, {first + 2, "state"}}));

  r = vivev({"--reset-all"});
  ASSERT_EQ(r.status, 0) << r.err;
  all = commits();
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::uint32_t> cleared;
  ASSERT_TRUE(tulk::unpack_ascending_ids(delta_of<tulk::reset_proofread_>(all[2]).nodes, cleared));
  // The middle node is absent because the reset before had already cleared it, while the two ends
  // had kept their flags.
  EXPECT_EQ(cleared, (std::vector<std::uint32_t>{first, first + 2}));

  // Nothing flagged or marked is left: a diff of unknown nodes sends nothing.
  tulk_test::write_file(dir / "unknown.diff", "+999\n");
  r = vivev({"--reset", "--diff", (dir / "unknown.diff").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(commits().size(), 3u);
}

}  // namespace
