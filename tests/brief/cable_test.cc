#include "brief/cable.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "brief/swc-read.hh"
#include "corelib/swc.hh"
#include "testutil/debug-lines.hh"
#include "testutil/temp-dir.hh"

namespace {

using tulk::brief::cable_length;
using tulk::brief::cable_length_of_file;

// A forest over the given ids in this order: each node's parent is one of
// the few nodes before it, now and then none.
std::string forest(const std::vector<std::int64_t>& ids, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ostringstream os;
  tulk::swc_output w(os);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::int64_t parent = k == 0 || rng() % 20 == 0 ? -1 : ids[k - 1 - rng() % std::min<std::size_t>(k, 4)];
    w.node(tulk::swc_node{ids[k], 3, static_cast<double>(rng() % 100000) / 7, static_cast<double>(rng() % 1000) / 3,
                          static_cast<double>(rng() % 500), 1, parent});
  }
  return os.str();
}

std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// The sum taken while reading is the sum over the nodes loaded whole, bit
// for bit, however the ids are spread (in the array, in the map, both).
TEST(CableLength, WhileReadingAsOverTheLoadedNodes) {
  std::vector<std::int64_t> spread = range(1, 3000);
  spread.insert(spread.begin() + 2, {5000000, -7, std::int64_t{1} << 40});
  spread.push_back(200000);
  std::vector<std::int64_t> descending = range(1, 5000);
  std::reverse(descending.begin(), descending.end());
  std::vector<std::int64_t> negative;
  for (std::int64_t i = 2; i < 2000; ++i) negative.push_back(-i);
  std::vector<std::int64_t> gaps;
  for (std::int64_t i = 1; i < 2000; ++i) gaps.push_back(i * 1000003);
  const std::vector<std::pair<const char*, std::vector<std::int64_t>>> rows = {
      {"ids 1, 2, 3, ...", range(1, 20000)}, {"a few far ids among them", spread}, {"descending", descending},
      {"negative", negative},                {"far apart", gaps},
  };
  tulk_test::TempDir dir;
  for (const auto& [what, ids] : rows) {
    const auto path = (dir / "f.swc").string();
    tulk_test::write_file(path, forest(ids, ids.size()));
    tulk::brief::SwcData data;
    tulk::brief::read_swc(path, data);
    const double whole = cable_length(data.nodes);
    EXPECT_GT(whole, 0) << what;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cable_length_of_file(path)), std::bit_cast<std::uint64_t>(whole)) << what;
  }
}

TEST(CableLength, UnreadableFile) {
  tulk_test::TempDir dir;
  tulk_test::write_file(dir / "bad.swc", "1 1 0 0 0 1 -1\n2 1 3 4 0 1 7\n");
  for (const char* name : {"bad.swc", "missing.swc"}) {
    const auto debug = tulk_test::capture_debug([&] {
      try {
        cable_length_of_file((dir / name).string());
        ADD_FAILURE() << name;
      } catch (const std::runtime_error& e) {
        // The headline, then the reason naming the file.
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with("Failed to read swc file.\n" + (dir / name).string() + ": ")) << text;
      }
    });
    ASSERT_FALSE(debug.empty());
    EXPECT_NE(debug.back().find(name), std::string::npos) << debug.back();
  }
}

}  // namespace
