/*
 * Feeds read_pending small texts of "number:job name" lines and checks both of its results: the
 * cubes it returns, and seq, which moves to the number of the last line whose name parses. Jobs
 * that are parsed but not returned, such as volumes or cubes outside GRID, still move seq. A line
 * without a number and colon throws instead.
 */
#include "convert/pending-list.hh"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tulk::convert {
namespace {

const cube_grid GRID{1000, 800, 300, 256, 256, 128, 1};

job_id cube(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint16_t ch = 0) { return {x, y, z, ch, 1}; }

std::string line(std::uint64_t n, const job_id& id) { return std::to_string(n) + ":" + id.format() + "\n"; }

TEST(PendingList, CubesVolumesAndUnparsableLines) {
  std::uint64_t seq = 0;
  auto got = read_pending(line(7, cube(0, 0, 0)) + "9:not a path\n", GRID, seq);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], cube(0, 0, 0));
  EXPECT_EQ(seq, 7u);
  job_id mip;
  ASSERT_TRUE(mip.parse("ch00-mip.webm"));
  EXPECT_TRUE(read_pending(line(12, mip), GRID, seq).empty());
  EXPECT_EQ(seq, 12u);
  EXPECT_TRUE(read_pending("", GRID, seq).empty());
  EXPECT_EQ(seq, 12u);
}

TEST(PendingList, CubesOutsideTheImageAreDropped) {
  struct {
    const char* why;
    job_id id;
  } const dropped[] = {
      {"channel", cube(0, 0, 0, 1)},    {"x beyond", cube(1024, 0, 0)}, {"y beyond", cube(0, 1024, 0)},
      {"z beyond", cube(0, 0, 384)},    {"x off grid", cube(100, 0, 0)}, {"z off grid", cube(0, 0, 64)},
  };
  for (const auto& d : dropped) {
    std::uint64_t seq = 0;
    EXPECT_TRUE(read_pending(line(3, d.id), GRID, seq).empty()) << d.why;
    EXPECT_EQ(seq, 3u) << d.why;
  }
  std::uint64_t seq = 0;
  // A cube has to start inside the image but may end outside it: 768 + 256 is past both 1000 and
  // 800.
  EXPECT_EQ(read_pending(line(4, cube(768, 768, 256)), GRID, seq).size(), 1u);
}

TEST(PendingList, LineWithoutNumberAndColonIsRefused) {
  for (const char* body : {"x:ch00-mip.webm\n", "12 ch00-mip.webm\n", "12\n", ":ch00-mip.webm\n"}) {
    std::uint64_t seq = 5;
    try {
      read_pending(body, GRID, seq);
      ADD_FAILURE() << body;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "line err2");
    }
    // After the throw the caller's seq still has its old value.
    EXPECT_EQ(seq, 5u);
  }
}

}  // namespace
}  // namespace tulk::convert
