// The SWC import without a server: reading (types, radius, attached words,
// annotations, gzip by extension), the finishing marks, the pieces' block
// boundaries and numbering through a fake peer, and the refusals.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corelib/print.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/temp-dir.hh"
#include "import-gzip.hh"
#include "vivev/import-helper.hh"

namespace {

using vivev_testing::gzip;
using tulk::vivev::ImportHelper;
using tulk::vivev::import_peer;
using verdict = import_peer::verdict;

ImportHelper read_text(const std::string& text) {
  ImportHelper h;
  std::istringstream is(text);
  h.read(is);
  return h;
}

// Returns "no error" when nothing is thrown, so success and failure can be compared as plain
// strings in the case tables.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Sorted, because the multimap keeps equal keys in insertion order and the tests should not depend
// on it.
std::vector<std::string> props_of(const ImportHelper& h, std::int64_t id) {
  std::vector<std::string> out;
  const auto [b, e] = h.props.equal_range(id);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  std::sort(out.begin(), out.end());
  return out;
}

// The word given for -1 lands on node 1, the only node read so far, and supplies just its flag
// bits: type 7 and the radius from the node line survive the 1f in the word. A word given for an
// explicit id replaces the whole attribute.
TEST(ImportRead, TypesRadiusAndAttachedWords) {
  const auto h = read_text(
      "# plain comment\n"
      "1 7 1.5 2 3 2.5 -1\n"
      "#Tulk!-1=00ab001f\n"
      "2 40 0 0 0 1 1\n"
      "3 -1 0 0 0 1 2\n"
      "#Tulk!3=00010042\n"
      "#Tulk!1@.traced=1\n"
      "#Tulk!1@soma\n"
      "#Tulk!2@state=end\n"
      "#Tulk!3/1\n");
  EXPECT_EQ(h.todo, (std::vector<std::int64_t>{1, 2, 3}));
  const auto& n1 = h.nodes.at(1).attr;
  EXPECT_EQ(n1.type(), 7u);
  EXPECT_EQ(n1.misc & tulk::misc_radius_mask, tulk::radius_code::enc(2.5));
  EXPECT_EQ(n1.flags(), 0x00ab0000u);
  // Positions are fixed point with 1024 steps per unit, so 1.5 becomes 1536.
  EXPECT_EQ(n1.ipos, (std::array<std::int32_t, 3>{1536, 2048, 3072}));
  EXPECT_EQ(h.nodes.at(1).parent, -1);
  // Type 40 is clamped to 31.
  EXPECT_EQ(h.nodes.at(2).attr.type(), 31u);
  EXPECT_EQ(h.nodes.at(2).parent, 1);
  EXPECT_EQ(h.nodes.at(3).attr.misc, 0x00010042u);  // the misc line replaces everything
  // The ".traced=1" line is dropped: properties whose name starts with a dot are not imported.
  EXPECT_EQ(props_of(h, 1), (std::vector<std::string>{"soma"}));
  EXPECT_EQ(props_of(h, 2), (std::vector<std::string>{"state=end"}));
  ASSERT_EQ(h.loops.size(), 1u);
  EXPECT_EQ(*h.loops.begin(), (std::pair<const std::int64_t, std::int64_t>{3, 1}));
}

// Only a final, lower-case ".gz" selects decompression. "b.GZ" is parsed as text and fails on its
// first line, and "c.gz.swc" is read as the plain text it is.
TEST(ImportRead, GzipOnlyForTheExactExtension) {
  tulk_test::TempDir dir;
  const std::string text = "1 3 0 0 0 1 -1\n2 3 1 0 0 1 1\n";
  tulk_test::write_file(dir / "a.swc.gz", gzip(text));
  tulk_test::write_file(dir / "b.GZ", gzip(text));
  tulk_test::write_file(dir / "c.gz.swc", text);
  ImportHelper a, c;
  a.read_file(dir / "a.swc.gz");
  EXPECT_EQ(a.todo.size(), 2u);
  c.read_file(dir / "c.gz.swc");
  EXPECT_EQ(c.todo.size(), 2u);
  ImportHelper b;
  const std::string as_text = error_of([&] { b.read_file(dir / "b.GZ"); });
  EXPECT_TRUE(as_text.starts_with("Failed to read swc file.\n" + (dir / "b.GZ").string() + ": line 1, ")) << as_text;
}

TEST(ImportRead, Refusals) {
  tulk_test::TempDir dir;
  // Keeps the 10-byte gzip header and two bytes of data, so the file is recognised as gzip but
  // ends too early.
  tulk_test::write_file(dir / "broken.gz", gzip("1 3 0 0 0 1 -1\n").substr(0, 12));
  // The headline, then the file, the line and the reason.
  const std::pair<std::string, std::string> files[] = {
      {"1 3 0 0 0 1 -1\n2 3 x 0 0 1 1\n", "a.swc: line 2, column 5: expected a number"},
      {"#Tulk!5=00000001\n5 3 0 0 0 1 -1\n", "a.swc: line 1, column 8: unknown node id 5"},
      {"1 3 0 0 0 1 -1\n1 3 0 0 0 1 -1\n", "a.swc: line 2, column 1: node id 1 defined twice"},
  };
  // Lines and columns count from 1. An attached line may only name a node defined above it, which
  // is why the second case fails although node 5 follows.
  for (const auto& [text, why] : files) {
    ImportHelper h;
    std::istringstream is(text);
    EXPECT_EQ(error_of([&] { h.read(is, "a.swc"); }), "Failed to read swc file.\n" + why);
  }
  ImportHelper h;
  EXPECT_EQ(error_of([&] { h.read_file(dir / "none.swc"); }), "Failed to read swc file.\n" + (dir / "none.swc").string() +
                                                                  ": cannot be opened: No such file or directory");
  // Only the start is compared, as the rest of the text depends on how the decompression failed.
  EXPECT_TRUE(error_of([&] { h.read_file(dir / "broken.gz"); })
                  .starts_with("Failed to read swc file.\n" + (dir / "broken.gz").string() + ": "));
  EXPECT_TRUE(read_text("# only comments\n").todo.empty());
}

// Every node gets the examined flag, and each node with exactly one neighbour gets "state=end", a
// root with a single child included. A node that already has a "state" property, with or without a
// value, keeps it; "stateful" is a different name and does not count. Middle and isolated nodes
// get no mark.
TEST(ImportFinish, EndMarksAndProofreadFlag) {
  auto h = read_text(
      "1 3 0 0 0 1 -1\n2 3 1 0 0 1 1\n3 3 2 0 0 1 2\n"   // root, middle, tip
      "4 3 9 0 0 1 -1\n5 3 9 1 0 1 4\n#Tulk!5@state=open\n"  // tip with a state
      "6 3 7 0 0 1 -1\n7 3 7 1 0 1 6\n#Tulk!7@stateful=1\n#Tulk!6@state\n"
      "8 3 50 0 0 1 -1\n");  // isolated
  h.mark_finished();
  for (const auto& [id, n] : h.nodes) EXPECT_TRUE(n.attr.examined()) << id;
  EXPECT_EQ(props_of(h, 1), (std::vector<std::string>{"state=end"}));
  EXPECT_TRUE(props_of(h, 2).empty());
  EXPECT_EQ(props_of(h, 3), (std::vector<std::string>{"state=end"}));
  EXPECT_EQ(props_of(h, 4), (std::vector<std::string>{"state=end"}));
  EXPECT_EQ(props_of(h, 5), (std::vector<std::string>{"state=open"}));
  EXPECT_EQ(props_of(h, 6), (std::vector<std::string>{"state"}));
  EXPECT_EQ(props_of(h, 7), (std::vector<std::string>{"state=end", "stateful=1"}));
  EXPECT_TRUE(props_of(h, 8).empty());
}

// A repository stand-in: numbers real entries from its counter and
// answers with the scripted verdicts first.
struct fake_peer : import_peer {
  // Holds every attempt, so a piece sent again after a retry appears more than once.
  std::vector<tulk::delta<tulk::add_patch_>> sent;
  // Verdict i answers submission i; after the last one everything is accepted.
  std::vector<verdict> script;
  std::string message;
  // Starts at 100 so that repository ids cannot be confused with the ids in the text, which start
  // at 1.
  tulk::node_id next = 100;
  int catch_ups = 0;

  result submit(const tulk::delta<tulk::add_patch_>& d) override {
    sent.push_back(d);
    const verdict v = sent.size() <= script.size() ? script[sent.size() - 1] : verdict::accepted;
    // Returns before the counter moves, so a rejected piece uses up no ids.
    if (v != verdict::accepted) return {v, message, 0};
    const tulk::node_id first = next;
    // Link entries take a place in nodes but stand for nodes that already exist, so they get no
    // new id: 14 entries with 1 link advance the counter by 13.
    next = next + static_cast<std::uint32_t>(d.nodes.size() - d.links.size());
    return {v, "", first};
  }
  void catch_up() override { ++catch_ups; }
};

tulk::cube_info channel() {
  tulk::cube_info c;
  c.sizes = {4096, 4096, 1024};
  c.cube_sizes = {64, 64, 16};
  c.is_pattern = true;
  return c;
}

// Node i sits at x = 10 * i with node i - 1 as its parent; node 1 is the root.
std::string chain_text(int n, double y = 40, double z = 8) {
  std::ostringstream os;
  for (int i = 1; i <= n; ++i) os << i << " 3 " << 10 * i << ' ' << y << ' ' << z << " 1 " << (i == 1 ? -1 : i - 1) << '\n';
  return os.str();
}

// Each piece starts from the first node still to do and covers three cubes along x, with that
// node's cube in the middle. The seed at x 130 lies in the cube starting at 128, so its block runs
// from 64 up to, but not including, 256. A parent in an earlier piece is reached through a link
// entry.
TEST(ImportPieces, ChainOverThreeBlocks) {
  auto h = read_text(chain_text(30));
  // Has to come before run_import_pieces, as in every test that imports.
  h.start();
  fake_peer peer;
  tulk_test::stderr_capture cap;
  tulk::vivev::run_import_pieces(h, channel(), peer);
  EXPECT_EQ(cap.take(), "-64 -64 -16\n64 -64 -16\n192 -64 -16\n");
  ASSERT_EQ(peer.sent.size(), 3u);
  EXPECT_EQ(peer.catch_ups, 3);
  // x 10..120, then 130..250 and 260..300: x 128 and 256 are past the ends.
  EXPECT_EQ(peer.sent[0].nodes.size(), 12u);
  EXPECT_TRUE(peer.sent[0].links.empty());
  const auto& second = peer.sent[1];
  ASSERT_EQ(second.nodes.size(), 14u);  // seed, link to node 12, 12 more
  EXPECT_EQ(second.nodes[0].second, 0u);
  // The link entry is a blank node hanging from the seed; links then ties entry 2 to repository id
  // 111, which is node 12 (99 + 12).
  EXPECT_EQ(second.nodes[1], (std::pair<tulk::node_attr, std::uint32_t>{tulk::node_attr{}, 1}));
  EXPECT_EQ(second.links, (std::vector<std::pair<std::uint32_t, tulk::link_id>>{{2, {111, 0}}}));
  EXPECT_EQ(second.nodes[2].second, 1u);  // x 140's parent is the seed
  // Parents are positions in the delta counted from 1, so nodes[3] hangs from nodes[2], entry 3.
  EXPECT_EQ(second.nodes[3].second, 3u);
  EXPECT_EQ(peer.sent[2].links, (std::vector<std::pair<std::uint32_t, tulk::link_id>>{{2, {124, 0}}}));
  // Link entries are not numbered: ids stay consecutive over the pieces.
  for (std::int64_t i = 1; i <= 30; ++i) {
    // State 2 means committed; after a failed submission the node is still at 1.
    EXPECT_EQ(h.nodes.at(i).state, 2);
    EXPECT_EQ(static_cast<std::uint32_t>(h.nodes.at(i).id2), 99u + static_cast<std::uint32_t>(i)) << i;
  }
  EXPECT_TRUE(h.todo.empty());
}

// A node is only placed in a piece if its loop partner is not being placed in the same one, since
// a loop is sent as a link to a repository id that must already exist. Waiting nodes become the
// seeds of later pieces.
TEST(ImportPieces, LowerBoundaryPlaneAndLoopsGoLater) {
  // Node 2 sits on the block's first voxel plane (x -64); node 4 closes a
  // loop to node 1, placed in the same piece, so it waits for a later one.
  auto h = read_text(
      "1 3 10 40 8 1 -1\n2 3 -64 40 8 1 1\n3 3 20 40 8 1 1\n4 3 30 40 8 1 3\n#Tulk!4/1\n"
      "#Tulk!4@error=x\n#Tulk!3@b\n#Tulk!3@a\n");
  h.start();
  fake_peer peer;
  tulk_test::stderr_capture cap;
  tulk::vivev::run_import_pieces(h, channel(), peer);
  ASSERT_EQ(peer.sent.size(), 3u);
  EXPECT_EQ(peer.sent[0].nodes.size(), 2u);  // nodes 1 and 3
  // Properties are sorted by node and text, although the file gives b before a.
  EXPECT_EQ(peer.sent[0].props, (std::vector<std::pair<std::uint32_t, std::string>>{{2, "a"}, {2, "b"}}));
  EXPECT_EQ(peer.sent[1].nodes.size(), 2u);  // node 2 and its parent link
  const auto& third = peer.sent[2];  // node 4: links to its parent 3 and loop partner 1
  ASSERT_EQ(third.nodes.size(), 3u);
  // Node 4 carries two link entries, first its parent 3 with id 101, then its loop partner 1 with
  // id 100.
  EXPECT_EQ(third.links, (std::vector<std::pair<std::uint32_t, tulk::link_id>>{{2, {101, 0}}, {3, {100, 0}}}));
  EXPECT_EQ(third.props, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "error=x"}}));
}

// A piece is submitted at most four times; a fourth retry verdict ends the import. A refusal stops
// at once, and its error carries the peer's message if there is one.
TEST(ImportPieces, RetryThenAcceptedAndRefusals) {
  struct script_case {
    std::vector<verdict> script;
    std::string message;
    std::size_t sent;
    std::string error;
  };
  const script_case cases[] = {
      {{verdict::retry}, "", 2, "no error"},
      {{verdict::retry, verdict::retry, verdict::retry}, "", 4, "no error"},
      {{verdict::retry, verdict::retry, verdict::retry, verdict::retry}, "", 4, "commit retried too often"},
      {{verdict::refused}, "", 1, "commit refused by server"},
      {{verdict::retry, verdict::refused}, "", 2, "commit refused by server"},
      {{verdict::refused}, "err load", 1, "failed to commit: err load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + std::to_string(c.script.size()));
    auto h = read_text(chain_text(3));
    h.start();
    fake_peer peer;
    peer.script = c.script;
    peer.message = c.message;
    tulk_test::stderr_capture cap;
    EXPECT_EQ(error_of([&] { tulk::vivev::run_import_pieces(h, channel(), peer); }), c.error);
    EXPECT_EQ(peer.sent.size(), c.sent);
    // A retry sends the identical delta again instead of building a new one.
    for (std::size_t i = 1; i < peer.sent.size(); ++i) EXPECT_EQ(peer.sent[i], peer.sent[0]);
    if (c.error != "no error") {
      EXPECT_EQ(h.nodes.at(1).state, 1);  // nothing of the piece numbered
      // The peer catches up only after an accepted piece.
      EXPECT_EQ(peer.catch_ups, 0);
    } else {
      EXPECT_EQ(h.nodes.at(1).id2, 100u);
    }
  }
}

// Fills the helper directly instead of through the reader, to reach states such as a missing
// parent. Order counts: a parent or loop partner that exists but comes later is refused as not
// committed, with a different message from one that is missing.
TEST(ImportPieces, CannotImport) {
  const auto node = [](std::int64_t parent) {
    tulk::swc_node n;
    n.x = 10, n.y = 40, n.z = 8, n.radius = 1, n.type = 3, n.par_id = parent;
    return n;
  };
  struct refusal {
    const char* what;
    // A plain function pointer, so the case lambdas cannot capture and get the node maker as an
    // argument.
    void (*fill)(ImportHelper&, decltype(node)&);
    std::string error;
  };
  const refusal cases[] = {
      {"parent later", [](ImportHelper& h, decltype(node)& mk) { h.add_node(1, mk(2), 0); h.add_node(2, mk(-1), 0); },
       "cannot import: parent 2 of node 1 not committed"},
      {"parent missing", [](ImportHelper& h, decltype(node)& mk) { h.add_node(1, mk(5), 0); },
       "cannot import: parent 5 of node 1 missing"},
      {"partner missing",
       [](ImportHelper& h, decltype(node)& mk) {
         h.add_node(1, mk(-1), 0);
         h.loops.emplace(1, 9);
       },
       "cannot import: loop partner 9 of node 1 missing"},
      {"partner later",
       [](ImportHelper& h, decltype(node)& mk) {
         h.add_node(1, mk(-1), 0);
         h.add_node(2, mk(-1), 0);
         h.loops.emplace(1, 2);
       },
       "cannot import: loop partner 2 of node 1 not committed"},
      {"twice", [](ImportHelper& h, decltype(node)& mk) { h.add_node(1, mk(-1), 0); h.add_node(1, mk(-1), 0); },
       "cannot import: node 1 given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImportHelper h;
    auto mk = node;
    fake_peer peer;
    tulk_test::stderr_capture cap;
    // Filling and starting happen inside the guarded call too, so an error is caught whichever of
    // the three steps raises it.
    EXPECT_EQ(error_of([&] {
                c.fill(h, mk);
                h.start();
                tulk::vivev::run_import_pieces(h, channel(), peer);
              }),
              c.error);
    // The error has to come before the first submission, so that no part of a faulty import
    // reaches the repository.
    EXPECT_TRUE(peer.sent.empty());
  }
}

}  // namespace
