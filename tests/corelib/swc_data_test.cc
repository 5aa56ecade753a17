/*
 * Checks the loading of swc files, plain and gzip-compressed, into one swc_data. Small files are
 * written to a temporary directory and loaded; the tests then look at the nodes, whose parents are
 * stored as positions in the node list, and at the root names. Several loads into the same object
 * add up, and a node id already loaded is refused. The last test pairs short texts with the node
 * count or the exact reason expected.
 */
#include "corelib/swc-data.hh"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

#include "testutil/temp-dir.hh"

namespace {

using tulk::load_swc_file;
using tulk::swc_data;
using tulk::swc_load_error;

std::string gzip(const std::string& text) {
  z_stream z{};
  // 15 is the largest window, and the added 16 asks zlib for a gzip header and trailer instead of
  // its own.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream. Its upper bound lets the single Z_FINISH call below
  // end the stream; the string is then cut to the bytes written.
  std::string out(deflateBound(&z, text.size()), '\0');
  // zlib declares next_in without const but does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An id of -1 in a #Tulk! line stands for the node just before it, so node 10 gets the name
// "first"; the later line naming 10 again must not replace it.
const std::string kTree =
    "# comment\n"
    "10 1 0 0 0 1 -1\n"
    "#Tulk!-1@root=first\n"
    "20 1 1 0 0 1 10\n"
    "#Tulk!-1=00010001\n"
    "30 1 2 0 0 1 10\n"
    "#Tulk!10@root=second\n"
    "#Tulk!30@root\n"
    "#Tulk!20/30\n";

TEST(SwcData, ParentsBecomePositionsAndFirstRootNameStays) {
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "a.swc", kTree);
  swc_data d;
  ASSERT_EQ(load_swc_file((dir / "a.swc").string(), d), swc_load_error::none);
  ASSERT_EQ(d.nodes.size(), 3u);
  EXPECT_EQ(d.nodes[0].par_id, -1);
  EXPECT_EQ(d.nodes[1].par_id, 0);
  EXPECT_EQ(d.nodes[2].par_id, 0);
  EXPECT_EQ(d.id_index.at(30), 2u);
  EXPECT_EQ(d.root_names.size(), 2u);
  EXPECT_EQ(d.root_names.at(10), "first");
  EXPECT_EQ(d.root_names.at(30), "");
}

TEST(SwcData, SeveralFilesAndFailures) {
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "a.swc", kTree);
  tulk_test::write_file(dir / "b.swc.gz", gzip("40 1 5 5 5 1 -1\n41 1 6 5 5 1 40\n"));
  tulk_test::write_file(dir / "cut.swc.gz", gzip(kTree).substr(0, 30));
  tulk_test::write_file(dir / "plain.swc.gz", kTree);
  tulk_test::write_file(dir / "bad.swc", "1 1 0 0 0 1 -1\n2 1 0 0 0 1 7\n");
  swc_data d;
  ASSERT_EQ(load_swc_file((dir / "a.swc").string(), d), swc_load_error::none);
  ASSERT_EQ(load_swc_file((dir / "b.swc.gz").string(), d), swc_load_error::none);
  ASSERT_EQ(d.nodes.size(), 5u);
  // Node 41 names parent 40, which comes first in its file but sits behind the three nodes of
  // a.swc, at position 3.
  EXPECT_EQ(d.nodes[4].par_id, 3);  // positions over all files
  EXPECT_EQ(load_swc_file((dir / "a.swc").string(), d), swc_load_error::dup_node);

  for (const char* name : {"cut.swc.gz", "plain.swc.gz", "bad.swc", "missing.swc", "."}) {
    // A new object for each name, so that no refusal can come from ids loaded before.
    swc_data fresh;
    EXPECT_EQ(load_swc_file((dir / name).string(), fresh), swc_load_error::unreadable) << name;
  }
  EXPECT_TRUE(tulk::has_gz_extension("x/a.swc.gz"));
  EXPECT_FALSE(tulk::has_gz_extension("a.gz.swc"));
  EXPECT_FALSE(tulk::has_gz_extension("x/.gz"));
}

// Files as other tools write them: a remark after the seventh field is
// read as a comment; every refusal names the file, the line and the reason.
TEST(SwcData, RemarksAfterTheFieldsAndTheReasonsOfRefusals) {
  struct row {
    const char* what;
    std::string text;
    std::string outcome;  // "<n> nodes", or the reason after "<path>: "
  };
  const std::string root = "# from another tool\n1 1 0 0 0 1 -1\n";
  const std::vector<row> rows = {
      {"remark after the parent", root + "2 3 1 0 0 0.5 1 # axon\n", "2 nodes"},
      {"remark right after the parent", root + "2 3 1 0 0 0.5 1#axon\n", "2 nodes"},
      {"remark after tabs, CR LF", root + "2\t3\t1\t0\t0\t0.5\t1\t# axon\r\n", "2 nodes"},
      {"empty remark", root + "2 3 1 0 0 0.5 1 #\n", "2 nodes"},
      {"remark holding numbers", root + "2 3 1 0 0 0.5 1 # 3 1 0 0 0 1 2\n", "2 nodes"},
      {"remark on the root, then more nodes", "1 1 0 0 0 1 -1 # soma\n2 1 1 0 0 1 1\n3 1 2 0 0 1 2\n", "3 nodes"},
      {"remark in place of the parent", root + "2 3 1 0 0 0.5 # axon\n", "line 3, column 15: expected the parent id"},
      {"column header", "n type x y z radius parent\n" + root, "line 1, column 1: expected the node id"},
      {"eighth field", root + "2 3 1 0 0 0.5 1 0\n", "line 3, column 17: unexpected text after the parent id"},
      {"parent after its child", "2 1 1 0 0 1 1\n1 1 0 0 0 1 -1\n",
       "line 1, column 13: parent 1 of node 2 is not defined before it"},
      {"id twice", root + "1 1 0 0 0 1 -1\n", "line 3, column 1: node id 1 defined twice"},
      {"decimal id", root + "2.0 1 0 0 0 1 1\n", "line 3, column 2: expected a blank"},
      {"decimal comma", root + "2 1 0,5 0 0 1 1\n", "line 3, column 6: expected a blank"},
      {"annotation of an unknown node", root + "#Tulk!7@a=b\n", "line 3, column 8: unknown node id 7"},
      {"line number after an attribute line", root + "#Tulk!-1=00010001\n2 1 0 0 0 1 1 x\n",
       "line 4, column 15: unexpected text after the parent id"},
  };
  tulk_test::TempDir dir;
  for (const auto& r : rows) {
    const std::string path = (dir / "f.swc").string();
    tulk_test::write_file(path, r.text);
    swc_data d;
    std::string why;
    const swc_load_error e = load_swc_file(path, d, &why);
    const std::string got = e == swc_load_error::none ? std::to_string(d.nodes.size()) + " nodes" : why;
    // A row ending in " nodes" expects success; the others get the path put in front, since the
    // reason starts with it.
    EXPECT_EQ(got, r.outcome.ends_with(" nodes") ? r.outcome : path + ": " + r.outcome) << r.what;
  }
  // A file that cannot be opened, and the message the programs print.
  std::string why;
  swc_data d;
  const std::string missing = (dir / "missing.swc").string();
  EXPECT_EQ(load_swc_file(missing, d, &why), swc_load_error::unreadable);
  // The message is the caller's headline, a line break and the reason unchanged.
  EXPECT_EQ(tulk::swc_unreadable_message("Failed to read swc file.", why),
            "Failed to read swc file.\n" + missing + ": cannot be opened: No such file or directory");
}

}  // namespace
