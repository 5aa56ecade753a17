// Voxel blocks (layout, reference counting across threads), voxel types,
// views, and the voxel-to-world transform with its block arithmetic.
#include "corelib/cube.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <thread>
#include <vector>

namespace {

using tulk::cube;
using tulk::cube_type;

TEST(CubeType, BytesAreTheLowFourBits) {
  const std::vector<cube_type> all = {cube_type::u8,  cube_type::u16, cube_type::u32, cube_type::u64, cube_type::i8,
                                      cube_type::i16, cube_type::i32, cube_type::i64, cube_type::f32, cube_type::f64};
  std::vector<unsigned> bytes;
  for (cube_type t : all) {
    bytes.push_back(tulk::cube_type_bytes(t));
    EXPECT_TRUE(tulk::cube_type_valid(t));
  }
  EXPECT_EQ(bytes, (std::vector<unsigned>{1, 2, 4, 8, 1, 2, 4, 8, 4, 8}));
  // 19 is 0x13: its low four bits give 3, which is no voxel width in the list above.
  EXPECT_FALSE(tulk::cube_type_valid(cube_type::unknown));
  EXPECT_FALSE(tulk::cube_type_valid(static_cast<cube_type>(19)));
}

TEST(CubeBlock, LayoutOfFreshBlocks) {
  struct row {
    cube_type type;
    std::array<std::uint32_t, 3> sizes;
    std::uint64_t ystride;
  };
  // A row is padded up to a multiple of 8 bytes: three i32 voxels take 12 bytes and get a ystride
  // of 16, while three f64 voxels fill 24 exactly. An empty x gives stride 0, but an empty y
  // leaves ystride as it is and makes zstride 0.
  const row cases[] = {
      {cube_type::u8, {5, 2, 3}, 8},  {cube_type::u16, {4, 4, 4}, 8}, {cube_type::f64, {3, 1, 1}, 24},
      {cube_type::u8, {1, 1, 1}, 8},  {cube_type::u8, {0, 7, 7}, 0},  {cube_type::i32, {3, 0, 2}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<unsigned>(c.type) << " " << c.sizes[0]);
    tulk::cube_PRIV::Head* h = tulk::cube_PRIV::alloc(c.type, c.sizes);
    // Read before the handle b exists, so this is the count that alloc itself sets.
    EXPECT_EQ(h->refc.load(), 1u);
    EXPECT_EQ(h->type, static_cast<std::uint32_t>(c.type));
    EXPECT_EQ(h->ystride, c.ystride);
    EXPECT_EQ(h->reserved, 0u);
    cube b(h);
    EXPECT_TRUE(b);
    EXPECT_EQ(b.sizes(), c.sizes);
    EXPECT_EQ(b.zstride(), c.ystride * c.sizes[1]);
    // The voxels start right behind the header in the same block, so the size of Head decides
    // their alignment; the next check needs it to keep 8-byte voxels aligned.
    EXPECT_EQ(b.data(), reinterpret_cast<const char*>(h) + sizeof(tulk::cube_PRIV::Head));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 8, 0u);
  }
}

TEST(CubeBlock, UnknownTypeStops) {
  // The call ends the process, so it runs in a child whose standard error must match the pattern:
  // the source file name, then the failed condition.
  EXPECT_DEATH(tulk::cube_PRIV::alloc(cube_type::unknown, {1, 1, 1}), "cube.cc.*type!=cube_type::unknown");
}

TEST(CubeBlock, OverflowingSizesThrowBadAlloc) {
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  EXPECT_THROW(tulk::cube_PRIV::alloc(cube_type::f64, {big, 1, 1}), std::bad_alloc);  // row above 32 bits
  EXPECT_THROW(tulk::cube_PRIV::alloc(cube_type::u8, {big, big, big}), std::bad_alloc);
  // Here the row fits, at 2^28 * 4 = 2^30 bytes, but the whole block would need 2^70 bytes, which
  // overflows 64 bits.
  EXPECT_THROW(tulk::cube_PRIV::alloc(cube_type::u32, {1u << 28, 1u << 20, 1u << 20}), std::bad_alloc);
}

TEST(CubeBlock, HandlesShareOneBlock) {
  cube a(cube_type::u16, {2, 2, 2});
  const auto* h = a.get();
  cube b = a;
  EXPECT_EQ(h->refc.load(), 2u);
  // A move hands over the reference: b becomes empty and the count stays at 2, held by a and c.
  cube c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(h->refc.load(), 2u);
  a.reset();
  EXPECT_EQ(c.get(), h);
  EXPECT_EQ(h->refc.load(), 1u);
  // This drops the last reference, so h must not be read from here on.
  c = cube();
  EXPECT_FALSE(c);
  EXPECT_FALSE(cube());
}

// Copies dropped on many threads at once free the block exactly once (the
// sanitizer builds see a double free or a leak).
TEST(CubeBlock, ConcurrentCopiesFreeOnce) {
  for (int round = 0; round < 20; round++) {
    cube a(cube_type::u8, {64, 64, 4});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([copy = a] {
        for (int i = 0; i < 1000; i++) {
          cube more = copy;
          cube again = more;
        }
      });
    // The main thread lets go while the others may still be counting, so the last release can fall
    // on a different thread in each round.
    a.reset();
    for (auto& t : threads) t.join();
  }
}

TEST(CubeView, TypedAndUntypedAccess) {
  cube c(cube_type::u16, {3, 2, 2});
  // The writable view is built from the separate pointer, type, sizes and strides; the read-only
  // one below takes them from the cube.
  tulk::cube_view<std::uint16_t> w(c.data(), c.type(), c.sizes(), c.ystride(), c.zstride());
  for (std::uint32_t z = 0; z < 2; z++)
    for (std::uint32_t y = 0; y < 2; y++)
      for (std::uint32_t x = 0; x < 3; x++) w(x, y, z) = static_cast<std::uint16_t>(100 * z + 10 * y + x);
  tulk::cube_view<const std::uint16_t> r(c);
  // The digits name the voxel: 100 * 1 + 10 * 1 + 2 is z = 1, y = 1, x = 2.
  EXPECT_EQ(r(2, 1, 1), 112);
  EXPECT_EQ(r.row(1, 1), c.data() + c.zstride() + c.ystride());
  tulk::cube_view<const void> any = r;
  EXPECT_EQ(any.type(), cube_type::u16);
  EXPECT_EQ(any.sizes(), c.sizes());
  EXPECT_EQ(any.data(), c.data());
}

TEST(AffineXform, InverseOfRegularAndSingularMatrices) {
  tulk::affine_xform x;
  // A fresh transform has the identity as its direction.
  ASSERT_TRUE(x.update_direction_inv());
  EXPECT_EQ(x.direction_inv, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

  // Steps of 0.5 along x, 2 along y, a sheared z.
  x.direction = {0.5, 0, 0, 0, 2, 0, 1, 0, 4};
  x.origin = {10, 20, 30};
  ASSERT_TRUE(x.update_direction_inv());
  for (const std::array<double, 3>& v : {std::array<double, 3>{1, 2, 3}, {-4, 0.5, 7}}) {
    auto back = x.to_voxel(x.to_world(v));
    for (int a = 0; a < 3; a++) EXPECT_NEAR(back[a], v[a], 1e-12);
  }
  x.update_resolution();
  EXPECT_DOUBLE_EQ(x.resolution[0], 0.5);
  // Each group of three values in direction is the world step of one voxel axis, and its
  // resolution is the length of that step: (1, 0, 4) gives the root of 17.
  EXPECT_DOUBLE_EQ(x.resolution[2], std::sqrt(17.0));

  // A refused matrix must leave the last good inverse in place. Very small and very large
  // determinants are refused as well as zero.
  const auto kept = x.direction_inv;
  for (const std::array<double, 9>& bad : {std::array<double, 9>{1, 0, 0, 0, 0, 0, 0, 0, 1},  // zero column
                                          {1e-5, 0, 0, 0, 1e-5, 0, 0, 0, 1e-5},               // det 1e-15
                                          {1e5, 0, 0, 0, 1e5, 0, 0, 0, 1e5}}) {               // det 1e15
    x.direction = bad;
    EXPECT_FALSE(x.update_direction_inv());
    EXPECT_EQ(x.direction_inv, kept);
  }
}

TEST(CubeInfo, BlockOffsetsAroundAPosition) {
  tulk::cube_info info;
  info.sizes = {1000, 1000, 1000};
  info.cube_sizes = {256, 256, 100};
  // World x = 300 is voxel (300 + 50) / 0.5 = 700; y and z have unit steps and no shift, so they
  // stay as they are.
  info.xform.origin = {-50, 0, 0};
  info.xform.direction = {0.5, 0, 0, 0, 1, 0, 0, 0, 1};
  ASSERT_TRUE(info.xform.update_direction_inv());
  // Voxel x = 700: the 2-cube block is centred on the corner 768, the
  // 3-cube block has 700 in its middle cube [512, 768).
  EXPECT_EQ(info.to_offseti({300, 300, 0}, false), (std::array<std::int32_t, 3>{512, 0, -100}));
  // With three cubes, z = 150 lies in the middle cube [100, 200), so the block starts one cube
  // earlier, at 0. With two cubes, z = 0 gave a start of -100: offsets may be negative.
  EXPECT_EQ(info.to_offseti({300, 300, 150}, true), (std::array<std::int32_t, 3>{256, 0, 0}));

  // Halves round away from zero.
  EXPECT_EQ(tulk::cube_block_start(128, 256, 2), -256);
  // 384 / 256 is 1.5 cubes; less half the block, 1, that leaves 0.5, which rounds to 1 and starts
  // at 256. For 128 the same steps give -0.5, which rounds to -1.
  EXPECT_EQ(tulk::cube_block_start(384, 256, 2), 256);
  // A cube size of 0 gives 0 instead of a division by zero; below, starts out of range are clamped
  // to the int32 limits and NaN gives 0.
  EXPECT_EQ(tulk::cube_block_start(5, 0, 2), 0);
  EXPECT_EQ(tulk::cube_block_start(1e300, 256, 2), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(tulk::cube_block_start(-1e300, 256, 3), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(tulk::cube_block_start(std::nan(""), 256, 3), 0);
}

}  // namespace
