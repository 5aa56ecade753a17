// Jobs of the cube builder without a network: the download list of a block,
// the shared block records, and decoding a file into its place (a loader
// that only tells type and sizes and fills its voxels with one value).
#include <gtest/gtest.h>

#include <stdexcept>

#include "corelib/detail/cube-builder-priv.hh"
#include "cube-testing.hh"

namespace {

using tulk::CubeData;
using tulk::cube_type;
using tulk::LoadPosition;

// A cube file of the given type and sizes whose voxels are all `value`
// bytes; remembers where it was told to write.
class fake_loader : public tulk::cube_loader {
 public:
  fake_loader(tulk::Streambuf& sb, cube_type type, std::array<std::int32_t, 3> sizes, char value)
      : cube_loader(sb), _value(value) {
    set_info(type, sizes);
  }
  char* written_at = nullptr;

 private:
  void do_load(char* buf, std::int64_t ystride, std::int64_t zstride) override {
    written_at = buf;
    const std::size_t row = std::size_t{tulk::cube_type_bytes(_type)} * static_cast<std::size_t>(_sizes[0]);
    for (std::int32_t z = 0; z < _sizes[2]; z++)
      for (std::int32_t y = 0; y < _sizes[1]; y++) std::fill_n(buf + z * zstride + y * ystride, row, _value);
  }
  char _value;
};

// An invalid loader: its probing failed.
class failed_probe : public tulk::cube_loader {
 public:
  explicit failed_probe(tulk::Streambuf& sb) : cube_loader(sb) {}

 private:
  void do_load(char*, std::int64_t, std::int64_t) override { ADD_FAILURE() << "load of an invalid loader"; }
};

class CubeJob : public testing::Test {
 protected:
  std::unique_ptr<tulk::Streambuf> sb = cube_testing::mem_stream("");
  tulk::LoadThreadShared shared;

  // A block record of n cubes, none loaded.
  static CubeData fresh(std::size_t n) {
    CubeData data;
    data.states.assign(n, CubeData::not_loaded);
    return data;
  }

  std::string fails(tulk::cube_loader* loader, CubeData& data, int i, int j, int k) {
    try {
      tulk::cube_builder_PRIV::loadImageBig(shared, loader, "https://h/c.webm", &data, i, j, k, 64, 4, 16, 2, 2, 2);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(CubeJob, ListOfATwoByTwoByTwoBlock) {
  LoadPosition p{0, true, "https://h/d/<u$x>_<u$y>_<u$z>.webm", {512, 0, 768}, {256, 256, 256}, {2, 2, 2}};
  std::vector<CubeData::State> states(8, CubeData::not_loaded);
  std::vector<std::string> urls;
  std::vector<tulk::CubePointer> pointers;
  tulk::list_block_cubes(p, states, urls, pointers);
  const std::vector<std::string> want{
      "https://h/d/512_0_768.webm",  "https://h/d/768_0_768.webm",  "https://h/d/512_256_768.webm",
      "https://h/d/768_256_768.webm", "https://h/d/512_0_1024.webm", "https://h/d/768_0_1024.webm",
      "https://h/d/512_256_1024.webm", "https://h/d/768_256_1024.webm"};
  EXPECT_EQ(urls, want);
  ASSERT_EQ(pointers.size(), 8u);
  for (std::uint32_t c = 0; c < 8; c++) {
    EXPECT_EQ(pointers[c].index, c);
    EXPECT_EQ(pointers[c].i, c & 1);
    EXPECT_EQ(pointers[c].j, (c >> 1) & 1);
    EXPECT_EQ(pointers[c].k, c >> 2);
  }

  // Cubes another job loads, has loaded or has failed are not listed.
  states = {CubeData::loading, CubeData::not_loaded, CubeData::loaded, CubeData::failed,
            CubeData::not_loaded, CubeData::loaded, CubeData::loaded, CubeData::loaded};
  urls.clear();
  pointers.clear();
  tulk::list_block_cubes(p, states, urls, pointers);
  EXPECT_EQ(urls, (std::vector<std::string>{want[1], want[4]}));
  EXPECT_EQ(pointers[1].index, 4u);

  // A malformed pattern fails the listing.
  p.location = "https://h/<lu$x>.webm";
  EXPECT_THROW(tulk::list_block_cubes(p, std::vector<CubeData::State>(8), urls, pointers), std::runtime_error);
}

TEST_F(CubeJob, EqualBlocksShareOneRecord) {
  auto a = shared.getCube("u", {0, 0, 0}, 8);
  auto b = shared.getCube("u", {0, 0, 0}, 8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, shared.getCube("u", {0, 0, 256}, 8));
  EXPECT_NE(a, shared.getCube("u", {0, 0, 0}, 4));
  EXPECT_NE(a, shared.getCube("v", {0, 0, 0}, 8));
  a.reset();
  b.reset();
  auto c = shared.getCube("u", {0, 0, 0}, 8);
  EXPECT_EQ(c->n_done, 0u);
  EXPECT_EQ(c->states, std::vector<CubeData::State>(8, CubeData::not_loaded));
}

TEST_F(CubeJob, CubeLandsAtItsPlace) {
  // Cube (1, 0, 1) of a block of 2 x 2 x 2 cubes of 256 x 4 x 256 voxels
  // (offset 512, 0, 768) lands at voxel (256, 0, 256) of the block.
  CubeData data = fresh(8);
  fake_loader f(*sb, cube_type::u16, {256, 4, 256}, 7);
  tulk::cube_builder_PRIV::loadImageBig(shared, &f, "u", &data, 1, 0, 1, 256, 4, 256, 2, 2, 2);
  ASSERT_TRUE(data.partial);
  const tulk::cube& b = data.partial;
  EXPECT_EQ(b.type(), cube_type::u16);
  EXPECT_EQ(b.sizes(), (std::array<std::uint32_t, 3>{512, 8, 512}));
  EXPECT_EQ(f.written_at, b.data() + 256 * 2 + 256 * b.zstride());
  tulk::cube_view<const std::uint16_t> v(b);
  EXPECT_EQ(v(256, 0, 256), 0x0707);
  EXPECT_EQ(v(511, 3, 511), 0x0707);
}

TEST_F(CubeJob, EdgeCubeSmallerThanTheCubeSize) {
  CubeData data = fresh(8);
  fake_loader f(*sb, cube_type::u8, {36, 4, 8}, 9);
  tulk::cube_builder_PRIV::loadImageBig(shared, &f, "u", &data, 1, 1, 1, 64, 4, 16, 2, 2, 2);
  tulk::cube_view<const std::uint8_t> v(data.partial);
  EXPECT_EQ(v(64, 4, 16), 9);
  EXPECT_EQ(v(99, 7, 23), 9);
}

TEST_F(CubeJob, FilesThatDoNotFitTheirPlace) {
  // The first decoded cube fixes the block as u8 of 128 x 8 x 32.
  CubeData data = fresh(8);
  fake_loader first(*sb, cube_type::u8, {64, 4, 16}, 1);
  EXPECT_EQ(fails(&first, data, 0, 0, 0), "");
  const tulk::cube before = data.partial;

  fake_loader wider(*sb, cube_type::u8, {65, 4, 16}, 2);
  fake_loader higher(*sb, cube_type::u8, {64, 5, 16}, 2);
  fake_loader deeper(*sb, cube_type::u8, {64, 4, 17}, 2);
  fake_loader other_type(*sb, cube_type::u16, {64, 4, 16}, 2);
  fake_loader too_wide_type(*sb, cube_type::u64, {64, 4, 16}, 2);
  fake_loader doubles(*sb, cube_type::f64, {8, 4, 16}, 2);
  failed_probe invalid(*sb);
  const std::pair<tulk::cube_loader*, std::string> cases[] = {
      {nullptr, "Cannot read file: https://h/c.webm"},
      {&invalid, "Cannot read file: https://h/c.webm"},
      {&wider, "Cube file does not fit its place: https://h/c.webm"},
      {&higher, "Cube file does not fit its place: https://h/c.webm"},
      {&deeper, "Cube file does not fit its place: https://h/c.webm"},
      {&other_type, "Cube file does not fit its place: https://h/c.webm"},
      {&too_wide_type, "Voxel type not supported"},
      {&doubles, "Voxel type not supported"},
  };
  for (auto& [loader, message] : cases) EXPECT_EQ(fails(loader, data, 1, 1, 1), message) << message;
  // Nothing was written: the block is the first cube's, the rest untouched.
  EXPECT_EQ(data.partial.get(), before.get());
  std::string now = cube_testing::from_cube(data.partial).bytes;
  for (std::size_t z = 0; z < 16; z++)
    for (std::size_t y = 0; y < 4; y++)
      for (std::size_t x = 0; x < 64; x++) EXPECT_EQ(now[(z * 8 + y) * 128 + x], 1);
}

TEST_F(CubeJob, BlockTooLargeToAllocate) {
  CubeData data = fresh(8);
  fake_loader f(*sb, cube_type::u8, {4, 4, 4}, 1);
  std::string msg;
  try {
    tulk::cube_builder_PRIV::loadImageBig(shared, &f, "u", &data, 0, 0, 0, std::int64_t{1} << 31, 4, 4, 2, 2, 2);
  } catch (const std::exception& e) {
    msg = e.what();
  }
  EXPECT_EQ(msg, "Failed to alloc cube memory");
  EXPECT_FALSE(data.partial);
}

TEST_F(CubeJob, WholeImageHasTheFileSizes) {
  CubeData data = fresh(1);
  fake_loader f(*sb, cube_type::i16, {30, 20, 10}, 3);
  tulk::cube_builder_PRIV::loadImageSmall(shared, &f, "u", &data);
  EXPECT_EQ(data.partial.sizes(), (std::array<std::uint32_t, 3>{30, 20, 10}));
  EXPECT_EQ(data.partial.type(), cube_type::i16);
  EXPECT_EQ(f.written_at, data.partial.data());
  EXPECT_THROW(tulk::cube_builder_PRIV::loadImageSmall(shared, nullptr, "u", &data), std::runtime_error);
}

}  // namespace
