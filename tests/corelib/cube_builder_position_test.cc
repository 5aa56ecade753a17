// Choosing the block of cubes around a position: one axis of image size
// 1000 and cube size 256 (the others held in the middle of the image), the
// stay window around a held block, requests entered into a builder.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

#include "corelib/cube-builder.hh"
#include "corelib/detail/cube-builder-priv.hh"

namespace {

using tulk::LoadPosition;
using u3 = std::array<unsigned, 3>;

tulk::cube_info grid(std::uint32_t size, std::uint32_t cube) {
  tulk::cube_info info;
  info.sizes = {size, 2000, 2000};
  info.cube_sizes = {cube, 256, 256};
  info.location = "https://127.0.0.1:1/c/<u$x>_<u$y>_<u$z>.webm";
  info.is_pattern = true;
  return info;
}

struct axis_case {
  const char* name;
  double v;
  bool bigger, clip;
  std::uint32_t size;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> start_count;  // nullopt: nothing entered
};

TEST(CubeBlockAround, OneAxisTable) {
  const axis_case cases[] = {
      {"v 100 moved inside", 100, false, false, 1000, {{0, 2}}},
      {"v 100 trimmed", 100, false, true, 1000, {{0, 1}}},
      {"v 990 moved back", 990, false, false, 1000, {{512, 2}}},
      {"v 990 trimmed", 990, false, true, 1000, {{768, 1}}},
      {"v 128 rounds down", 128, false, false, 1000, {{0, 2}}},
      {"v 128 trimmed", 128, false, true, 1000, {{0, 1}}},
      {"v 384 rounds up", 384, false, false, 1000, {{256, 2}}},
      {"v 384 trimmed", 384, false, true, 1000, {{256, 2}}},
      {"v 500 n 3", 500, true, false, 1000, {{0, 3}}},
      {"v 500 n 3 trimmed", 500, true, true, 1000, {{0, 3}}},
      {"trimmed, start -512", -200, false, true, 1000, std::nullopt},
      {"trimmed, start -768", -400, false, true, 1000, std::nullopt},
      {"trimmed, start 768", 1100, false, true, 1000, {{768, 1}}},
      {"trimmed, start 1024", 1200, false, true, 1000, std::nullopt},
      {"moved inside from 1024", 1200, false, false, 1000, {{512, 2}}},
      {"image smaller than a block", 150, true, false, 300, {{0, 2}}},
      {"far beyond the end, k clamped", 1e15, false, false, 1000, {{512, 2}}},
      {"far before the start, k clamped", -1e15, false, false, 1000, {{0, 2}}},
      {"far beyond the end, trimmed", 1e15, false, true, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto info = grid(c.size, 256);
    auto p = tulk::block_around(7, info, {c.v, 1000, 1000}, c.bigger, nullptr, c.clip);
    ASSERT_EQ(p.has_value(), c.start_count.has_value());
    if (!p) continue;
    EXPECT_EQ(p->offset[0], c.start_count->first);
    EXPECT_EQ(p->count[0], c.start_count->second);
    const std::uint32_t n = c.bigger ? 3 : 2;
    // The other axes: centred on 1000 in an image of 2000.
    EXPECT_EQ(p->offset[1], c.bigger ? 512u : 768u);
    EXPECT_EQ(p->count[1], n);
    EXPECT_EQ(p->chan, 7u);
    EXPECT_TRUE(p->big);
    EXPECT_EQ(p->location, info.location);
    EXPECT_EQ(p->cube_size, info.cube_sizes);
  }
}

TEST(CubeBlockAround, HalfwayRoundsAwayFromZero) {
  EXPECT_EQ(tulk::cube_block_start(128, 256, 2), -256);
  EXPECT_EQ(tulk::cube_block_start(384, 256, 2), 256);
  EXPECT_EQ(tulk::cube_block_start(100, 256, 2), -256);
  EXPECT_EQ(tulk::cube_block_start(990, 256, 2), 768);
}

TEST(CubeBlockAround, NotFinitePositionEntersNothing) {
  const auto info = grid(1000, 256);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (auto pos : {std::array<double, 3>{nan, 10, 10}, {10, inf, 10}, {10, 10, -inf}})
    EXPECT_FALSE(tulk::block_around(0, info, pos, false, nullptr, false));
}

struct stay_case {
  double v;
  bool stays;
};

TEST(CubeBlockAround, StayWindowOfAHeldBlock) {
  // Held block at 0: no request while 97.792 < v < 414.208 on every axis,
  // and none either when the new block is the held one.
  const auto info = grid(2000, 256);
  const u3 at0{0, 0, 0};
  for (double v : {97.8, 200.0, 414.2})
    EXPECT_FALSE(tulk::block_around(0, info, {v, v, v}, false, &at0, false)) << v;
  EXPECT_FALSE(tulk::block_around(0, info, {90, 200, 200}, false, &at0, false)) << "the same block again";

  // Held block at 256: the window is 353.792 to 670.208; outside it a
  // different block is chosen.
  const u3 at256{256, 256, 256};
  const stay_case cases[] = {{353.7, false}, {353.9, true}, {670.1, true}, {670.3, false}};
  for (auto [v, stays] : cases) {
    auto p = tulk::block_around(0, info, {v, 500, 500}, false, &at256, false);
    EXPECT_EQ(!p, stays) << v;
  }
}

TEST(CubeBlockAt, CountsCubesStartingInside) {
  const auto info = grid(1000, 256);
  const std::pair<unsigned, std::uint32_t> cases[] = {{0, 2}, {700, 2}, {768, 1}, {999, 1}, {1000, 0}, {4000000000u, 0}};
  for (auto [offset, count] : cases) {
    LoadPosition p = tulk::block_at(3, info, {offset, 0, 1900}, false);
    EXPECT_EQ(p.offset, (std::array<std::uint32_t, 3>{offset, 0, 1900}));
    EXPECT_EQ(p.count[0], count) << offset;
    EXPECT_EQ(p.count[1], 2u);
    EXPECT_EQ(p.count[2], 1u);
  }
  EXPECT_EQ(tulk::block_at(3, info, {0, 0, 0}, true).count, (std::array<std::uint32_t, 3>{3, 3, 3}));
}

TEST(CubeBlockAt, WholeImage) {
  const auto info = grid(1000, 256);
  LoadPosition p = tulk::whole_image(5, info);
  EXPECT_FALSE(p.big);
  EXPECT_EQ(p.offset, (std::array<std::uint32_t, 3>{0, 0, 0}));
  EXPECT_EQ(p.cube_size, info.sizes);
  EXPECT_EQ(p.count, (std::array<std::uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(p.cubes(), 1u);
}

TEST(LoadPositionIdentity, ChannelAndCubeSizeDoNotCount) {
  const std::hash<LoadPosition> h;
  LoadPosition a{1, true, "u", {0, 256, 512}, {256, 256, 256}, {2, 2, 2}};
  LoadPosition b = a;
  b.chan = 9;
  b.cube_size = {64, 64, 64};
  b.big = false;
  EXPECT_EQ(a, b);
  EXPECT_EQ(h(a), h(b));
  for (auto change : {+[](LoadPosition& p) { p.location += "x"; }, +[](LoadPosition& p) { p.offset[2] = 0; },
                      +[](LoadPosition& p) { p.count[0] = 1; }}) {
    LoadPosition c = a;
    change(c);
    EXPECT_NE(a, c);
    EXPECT_NE(h(a), h(c));
  }
}

// Requests in a builder whose executor never runs: nothing reaches the
// load thread's downloads, so only the pending requests are seen.
TEST(CubeBuilderRequests, BoxOfThePendingBlock) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  const auto info = grid(1000, 256);
  std::array<unsigned, 6> box{1, 2, 3, 4, 5, 6};
  std::optional<tulk::cube_builder> b;
  b.emplace(io.get_executor(), pool);
  EXPECT_FALSE(b->get_bbox(box));
  EXPECT_EQ(box, (std::array<unsigned, 6>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(b->build(0, info, {990, 1000, 1000}, false, nullptr, false));
  ASSERT_TRUE(b->get_bbox(box));
  EXPECT_EQ(box, (std::array<unsigned, 6>{512, 768, 768, 1024, 1280, 1280}));
  // Trimmed at the far end: the box keeps whole cubes.
  ASSERT_TRUE(b->build(0, info, {990, 1000, 1000}, false, nullptr, true));
  ASSERT_TRUE(b->get_bbox(box));
  EXPECT_EQ(box, (std::array<unsigned, 6>{768, 768, 768, 1024, 1280, 1280}));
  // A request outside the image leaves the pending one as it was.
  EXPECT_FALSE(b->build(0, info, {1200, 1000, 1000}, false, nullptr, true));
  ASSERT_TRUE(b->get_bbox(box));
  EXPECT_EQ(box[0], 768u);
  // A whole image is no tiled block.
  b->cancel();
  b->build(0, info);
  EXPECT_FALSE(b->get_bbox(box));
  b->update_login("ann", "secret");
  EXPECT_FALSE(b->get().cube);
  // Destroyed on the executor's only thread with jobs waiting for it.
  const u3 origin{0, 0, 0};
  b->build(0, info, origin, false);
  const auto t0 = std::chrono::steady_clock::now();
  b.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
