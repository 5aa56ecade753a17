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
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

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
  EXPECT_EQ(d.nodes[4].par_id, 3);  // positions over all files
  EXPECT_EQ(load_swc_file((dir / "a.swc").string(), d), swc_load_error::dup_node);

  for (const char* name : {"cut.swc.gz", "plain.swc.gz", "bad.swc", "missing.swc", "."}) {
    swc_data fresh;
    EXPECT_EQ(load_swc_file((dir / name).string(), fresh), swc_load_error::unreadable) << name;
  }
  EXPECT_TRUE(tulk::has_gz_extension("x/a.swc.gz"));
  EXPECT_FALSE(tulk::has_gz_extension("a.gz.swc"));
  EXPECT_FALSE(tulk::has_gz_extension("x/.gz"));
}

}  // namespace
