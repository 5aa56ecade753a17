// The slice reader: all 20 decoders (bits x layout x storage) against the
// fixture's pattern, checkSlice's refusal table, the reader set-up's
// refusals and the edge cases of partial tiles and sub-byte samples.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <memory>
#include <string>
#include <vector>

#include "convert/loadtiff.hh"
#include "testutil/temp-dir.hh"
#include "tiff-fixture.hh"

namespace {

using convert_test::tiff_params;
using tulk::convert::TileReader;

struct tiff_closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

class SliceFiles : public ::testing::Test {
 protected:
  tiff_ptr open(const tiff_params& params) {
    const auto path = tmp / ("f" + std::to_string(++files) + ".tif");
    convert_test::write_tiff(path.string(), params);
    tiff_ptr t(TIFFOpen(path.c_str(), "r"));
    EXPECT_TRUE(t);
    return t;
  }

  tulk_test::TempDir tmp;
  int files = 0;
};

TileReader reader_for(const tiff_params& s) { return TileReader{s.width, s.height, s.spp, s.bps}; }

// Every tile decoded into a zeroed buffer and placed into whole planes.
template <class T>
std::vector<std::vector<T>> read_all(TileReader& tr, TIFF* tif, int* reads = nullptr) {
  std::vector<std::vector<T>> planes(tr.spp, std::vector<T>(std::size_t{tr.width} * tr.height));
  std::vector<std::uint8_t> scratch;
  for (std::uint32_t y = 0; y < tr.height; y += tr.tileH)
    for (std::uint32_t x = 0; x < tr.width; x += tr.tileW) {
      std::vector<T> out(std::size_t{tr.spp} * tr.tileW * tr.tileH, 0);
      tr.reader(tr, tif, scratch, x, y, out.data());
      if (reads) ++*reads;
      for (std::uint32_t s = 0; s < tr.spp; ++s)
        for (std::uint32_t r = 0; r < tr.tileH && y + r < tr.height; ++r)
          for (std::uint32_t c = 0; c < tr.tileW && x + c < tr.width; ++c)
            planes[s][std::size_t{y + r} * tr.width + x + c] = out[(std::size_t{s} * tr.tileH + r) * tr.tileW + c];
    }
  return planes;
}

std::uint32_t widened(unsigned bits, std::uint32_t v) {
  switch (bits) {
    case 1:
      return v * 255;
    case 2:
      return v * 85;
    case 4:
      return v * 17;
    default:
      return v;
  }
}

struct member {
  unsigned bits;
  bool separate;
  bool tiled;
};

class AllMembers : public SliceFiles, public ::testing::WithParamInterface<member> {};

TEST_P(AllMembers, DecodesThePattern) {
  const member m = GetParam();
  tiff_params params;
  params.width = 45;  // odd widths put sub-byte rows off byte boundaries
  params.height = 37;
  params.bps = static_cast<std::uint16_t>(m.bits);
  params.spp = 3;
  params.separate = m.separate;
  params.rows_per_strip = 5;
  if (m.tiled) params.tile_w = params.tile_h = 16;
  tiff_ptr tif = open(params);
  TileReader tr = reader_for(params);
  const auto check = [&](const auto& planes) {
    for (std::uint32_t s = 0; s < params.spp; ++s)
      for (std::uint32_t y = 0; y < params.height; ++y)
        for (std::uint32_t x = 0; x < params.width; ++x)
          ASSERT_EQ(planes[s][std::size_t{y} * params.width + x],
                    widened(m.bits, convert_test::sample_value(params, x, y, s, 0)))
              << "plane " << s << " at " << x << "," << y;
  };
  if (m.bits == 16) {
    tr.init<std::uint16_t>(tif.get());
    check(read_all<std::uint16_t>(tr, tif.get()));
  } else {
    tr.init<std::uint8_t>(tif.get());
    check(read_all<std::uint8_t>(tr, tif.get()));
  }
  EXPECT_EQ(tr.tileW, m.tiled ? 16u : 45u);
  EXPECT_EQ(tr.tileH, m.tiled ? 16u : 5u);
  EXPECT_EQ(tr.bufsize, m.separate ? tr.len * 3 : tr.len);
}

std::vector<member> all_members() {
  std::vector<member> v;
  for (unsigned bits : {1u, 2u, 4u, 8u, 16u})
    for (bool separate : {false, true})
      for (bool tiled : {false, true}) v.push_back({bits, separate, tiled});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Family, AllMembers, ::testing::ValuesIn(all_members()), [](const auto& info) {
  const member& m = info.param;
  return std::to_string(m.bits) + "bit_" + (m.separate ? "separate_" : "interleaved_") +
         (m.tiled ? "tiled" : "striped");
});

struct slice_case {
  const char* name;
  tiff_params params;
  const char* error;  // null: accepted
  std::uint16_t channels, bits;
};

tiff_params with(void (*f)(tiff_params&)) {
  tiff_params s;
  f(s);
  return s;
}

const slice_case kSlices[] = {
    {"gray8", {}, nullptr, 1, 8},
    {"rgb", with([](tiff_params& s) { s.spp = 3, s.photometric = 2; }), nullptr, 3, 8},
    {"rgb_alpha", with([](tiff_params& s) { s.spp = 4, s.photometric = 2; }), "Wrong spp for RGB image", 0, 0},
    {"gray_alpha", with([](tiff_params& s) { s.spp = 2; }), nullptr, 2, 8},
    {"bits12", with([](tiff_params& s) { s.bps = 12; }), "Unsupported bits per sample", 0, 0},
    {"signed16", with([](tiff_params& s) { s.bps = 16, s.sample_format = 2; }), nullptr, 1, 16},
    {"palette8", with([](tiff_params& s) { s.photometric = 3; }), nullptr, 3, 16},
    {"mask", with([](tiff_params& s) { s.photometric = 4, s.bps = 1; }), "Unsupported photometric", 0, 0},
    {"min_is_white", with([](tiff_params& s) { s.photometric = 0; }), nullptr, 1, 8},
};

class CheckSlice : public SliceFiles, public ::testing::WithParamInterface<slice_case> {};

TEST_P(CheckSlice, AcceptsOrRefuses) {
  const slice_case& c = GetParam();
  tiff_ptr tif = open(c.params);
  std::uint32_t w = 0, h = 0;
  std::uint16_t ch = 77, bits = 77;
  if (c.error) {
    try {
      tulk::convert::checkSlice(tif.get(), w, h, ch, bits);
      FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(ch, 77);
  } else {
    tulk::convert::checkSlice(tif.get(), w, h, ch, bits);
    EXPECT_EQ(ch, c.channels);
    EXPECT_EQ(bits, c.bits);
  }
  EXPECT_EQ(w, c.params.width);
  EXPECT_EQ(h, c.params.height);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckSlice, ::testing::ValuesIn(kSlices),
                         [](const auto& info) { return std::string(info.param.name); });

template <class T>
std::string init_error(TIFF* tif, TileReader tr) {
  try {
    tr.init<T>(tif);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(tr.reader, nullptr);
    return e.what();
  }
  return "";
}

TEST_F(SliceFiles, SetUpRefusals) {
  tiff_params palette;
  palette.photometric = 3;
  tiff_ptr p = open(palette);
  EXPECT_EQ(init_error<std::uint8_t>(p.get(), reader_for(palette)), "palette images are not supported");
  tiff_params mask;
  mask.photometric = 4;
  mask.bps = 1;
  tiff_ptr m = open(mask);
  EXPECT_EQ(init_error<std::uint8_t>(m.get(), reader_for(mask)), "Photometric type 4 not supported.\n");
  tiff_params sixteen;
  sixteen.bps = 16;
  tiff_ptr s = open(sixteen);
  EXPECT_EQ(init_error<std::uint16_t>(s.get(), TileReader{40, 30, 1, 8}), "Bits per sample 8 not supported.\n");
}

TEST_F(SliceFiles, SignedAndMinIsWhitePassUnchanged) {
  tiff_params params;
  params.bps = 16;
  params.sample_format = 2;
  params.photometric = 0;
  tiff_ptr tif = open(params);
  TileReader tr = reader_for(params);
  tr.init<std::uint16_t>(tif.get());
  const auto planes = read_all<std::uint16_t>(tr, tif.get());
  EXPECT_EQ(planes[0][0], 0);
  EXPECT_EQ(planes[0][5 * 40 + 3], convert_test::sample_value(params, 3, 5, 0, 0));
}

TEST_F(SliceFiles, EdgeTilesWriteOnlyTheirValidPart) {
  tiff_params params;
  params.width = 20;
  params.height = 20;
  params.tile_w = params.tile_h = 16;
  tiff_ptr tif = open(params);
  TileReader tr = reader_for(params);
  tr.init<std::uint8_t>(tif.get());
  std::vector<std::uint8_t> scratch, out(16 * 16, 0);
  tr.reader(tr, tif.get(), scratch, 16, 16, out.data());
  for (std::uint32_t r = 0; r < 16; ++r)
    for (std::uint32_t c = 0; c < 16; ++c) {
      const bool inside = r < 4 && c < 4;
      EXPECT_EQ(out[r * 16 + c], inside ? convert_test::sample_value(params, 16 + c, 16 + r, 0, 0) : 0u) << r << "," << c;
    }
}

TEST_F(SliceFiles, StripsAndTileSizes) {
  tiff_params params;
  params.height = 100;
  params.rows_per_strip = 64;
  tiff_ptr striped = open(params);
  EXPECT_EQ(tulk::convert::get_tilesize(striped.get()), (std::pair<std::uint32_t, std::uint32_t>{0, 64}));
  params.rows_per_strip = 0xFFFFFFFF;
  tiff_ptr one = open(params);
  EXPECT_EQ(tulk::convert::get_tilesize(one.get()), (std::pair<std::uint32_t, std::uint32_t>{0, 100}));
  TileReader tr = reader_for(params);
  tr.init<std::uint8_t>(one.get());
  EXPECT_EQ(tr.tileH, 100u);
  params.tile_w = 32;
  params.tile_h = 48;
  tiff_ptr tiled = open(params);
  EXPECT_EQ(tulk::convert::get_tilesize(tiled.get()), (std::pair<std::uint32_t, std::uint32_t>{32, 48}));
}

TEST_F(SliceFiles, OneSampleInterleavedEqualsSeparate) {
  tiff_params a;
  a.bps = 4;
  tiff_params b = a;
  b.separate = true;
  tiff_ptr ta = open(a), tb = open(b);
  TileReader ra = reader_for(a), rb = reader_for(b);
  ra.init<std::uint8_t>(ta.get());
  rb.init<std::uint8_t>(tb.get());
  EXPECT_EQ(ra.reader, rb.reader);
  EXPECT_EQ(read_all<std::uint8_t>(ra, ta.get()), read_all<std::uint8_t>(rb, tb.get()));
}

TEST_F(SliceFiles, CorruptStripThrowsNamingIt) {
  tiff_params params;
  params.compression = 8;
  params.rows_per_strip = 4;
  params.corrupt_strip = 2;
  tiff_ptr tif = open(params);
  TileReader tr = reader_for(params);
  tr.init<std::uint8_t>(tif.get());
  std::vector<std::uint8_t> scratch, out(40 * 4);
  tr.reader(tr, tif.get(), scratch, 0, 4, out.data());  // strip 1 is fine
  try {
    tr.reader(tr, tif.get(), scratch, 0, 8, out.data());
    FAIL() << "corrupt strip read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read strip 2 of directory 0 in ", 0), 0u) << e.what();
  }
}

TEST(Widening, Tables) {
  EXPECT_EQ(tulk::convert::conv4bit[9], 153);
  EXPECT_EQ(tulk::convert::conv2bit[2], 170);
  EXPECT_EQ(tulk::convert::conv1bit[1], 255);
}

}  // namespace
