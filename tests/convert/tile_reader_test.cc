// The slice reader: all 20 decoders (bits x layout x storage) against the
// fixture's pattern, checkSlice's refusal table, the reader set-up's
// refusals, units stored with no bytes, and the edge cases of partial tiles
// and sub-byte samples.
#include <gtest/gtest.h>

#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "convert/loadtiff.hh"
#include "convert/tifftiled.hh"
#include "testutil/run-child.hh"
#include "testutil/temp-dir.hh"
#include "tiff-fixture.hh"

namespace {

using convert_test::tiff_params;
using tulk::convert::TileReader;

// unique_ptr does not call its deleter for null, so a failed TIFFOpen never reaches TIFFClose.
struct tiff_closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

class SliceFiles : public ::testing::Test {
 protected:
  // Each call writes a file with a new number, so one test can hold several open at once. The
  // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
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

// Fills in what is known of the image; the tile size, buffer sizes and reader function are set
// later by init.
TileReader reader_for(const tiff_params& s) { return TileReader{s.width, s.height, s.spp, s.bps}; }

// Every tile decoded into a zeroed buffer and placed into whole planes.
template <class T>
std::vector<std::vector<T>> read_all(TileReader& tr, TIFF* tif, int* reads = nullptr) {
  std::vector<std::vector<T>> planes(tr.spp, std::vector<T>(std::size_t{tr.width} * tr.height));
  std::vector<std::uint8_t> scratch;
  for (std::uint32_t y = 0; y < tr.height; y += tr.tileH)
    for (std::uint32_t x = 0; x < tr.width; x += tr.tileW) {
      // A new zeroed buffer for each tile, so a sample the reader fails to write shows up as 0 and
      // not as a value left from the tile before.
      std::vector<T> out(std::size_t{tr.spp} * tr.tileW * tr.tileH, 0);
      tr.reader(tr, tif, scratch, x, y, out.data());
      if (reads) ++*reads;
      // The reader gives the planes one after the other, whatever the storage in the file: plane s
      // starts at s * tileH * tileW. Rows and columns outside the image are not copied.
      for (std::uint32_t s = 0; s < tr.spp; ++s)
        for (std::uint32_t r = 0; r < tr.tileH && y + r < tr.height; ++r)
          for (std::uint32_t c = 0; c < tr.tileW && x + c < tr.width; ++c)
            planes[s][std::size_t{y + r} * tr.width + x + c] = out[(std::size_t{s} * tr.tileH + r) * tr.tileW + c];
    }
  return planes;
}

// What the reader should return for a stored value: samples below 8 bits are stretched so that the
// highest becomes 255. The factors are 255 / 1, 255 / 3 and 255 / 15; a 4-bit 9 becomes 153.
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

// One combination of sample size and layout; each becomes a test of its own.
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
  // 37 rows make seven strips of 5 and a last one of 2.
  params.rows_per_strip = 5;
  // 16 x 16 tiles cover the 45 x 37 image in three columns and three rows; the last column has 13
  // valid pixels and the last row 5.
  if (m.tiled) params.tile_w = params.tile_h = 16;
  tiff_ptr tif = open(params);
  TileReader tr = reader_for(params);
  // A generic lambda, since the planes hold 8-bit or 16-bit values. The ASSERT leaves the lambda
  // at the first wrong sample, which avoids thousands of messages.
  const auto check = [&](const auto& planes) {
    for (std::uint32_t s = 0; s < params.spp; ++s)
      for (std::uint32_t y = 0; y < params.height; ++y)
        for (std::uint32_t x = 0; x < params.width; ++x)
          ASSERT_EQ(planes[s][std::size_t{y} * params.width + x],
                    widened(m.bits, convert_test::sample_value(params, x, y, s, 0)))
              << "plane " << s << " at " << x << "," << y;
  };
  // Only 16-bit files are decoded into 16-bit values; all smaller sizes come out as 8-bit. init
  // and read_all must be given the same type.
  if (m.bits == 16) {
    tr.init<std::uint16_t>(tif.get());
    check(read_all<std::uint16_t>(tr, tif.get()));
  } else {
    tr.init<std::uint8_t>(tif.get());
    check(read_all<std::uint8_t>(tr, tif.get()));
  }
  // A strip is handled as a tile as wide as the image and rows_per_strip high.
  EXPECT_EQ(tr.tileW, m.tiled ? 16u : 45u);
  EXPECT_EQ(tr.tileH, m.tiled ? 16u : 5u);
  // In separate storage a tile is spread over three stored units, one per plane, so bufsize is
  // three times len; an interleaved unit already holds all three samples.
  EXPECT_EQ(tr.bufsize, m.separate ? tr.len * 3 : tr.len);
}

// 5 sizes x 2 storages x 2 layouts give the 20 combinations.
std::vector<member> all_members() {
  std::vector<member> v;
  for (unsigned bits : {1u, 2u, 4u, 8u, 16u})
    for (bool separate : {false, true})
      for (bool tiled : {false, true}) v.push_back({bits, separate, tiled});
  return v;
}

// gtest allows only letters, digits and underscores in such names, and they have to be unique, for
// example "4bit_separate_tiled".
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

// Starts from the defaults and lets f change the fields that matter. A lambda without captures
// converts to the plain function pointer.
tiff_params with(void (*f)(tiff_params&)) {
  tiff_params s;
  f(s);
  return s;
}

const slice_case kSlices[] = {
    {"gray8", {}, nullptr, 1, 8},
    {"rgb", with([](tiff_params& s) { s.spp = 3, s.photometric = 2; }), nullptr, 3, 8},
    {"rgb_alpha", with([](tiff_params& s) { s.spp = 4, s.photometric = 2; }),
     "Wrong spp for RGB image: <file>, 4 samples per pixel (RGB needs 3)", 0, 0},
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
  // 77 is a marker no accepted case gives: a refusal must leave ch as it was.
  std::uint16_t ch = 77, bits = 77;
  if (c.error) {
    try {
      tulk::convert::checkSlice(tif.get(), w, h, ch, bits);
      FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
      std::string want = c.error;
      // The path is known only at run time, so it is put into the expected text here.
      if (const auto at = want.find("<file>"); at != std::string::npos) want.replace(at, 6, TIFFFileName(tif.get()));
      EXPECT_EQ(e.what(), want);
    }
    EXPECT_EQ(ch, 77);
  } else {
    tulk::convert::checkSlice(tif.get(), w, h, ch, bits);
    EXPECT_EQ(ch, c.channels);
    EXPECT_EQ(bits, c.bits);
  }
  // Checked in both branches: the size is reported even when the slice is refused.
  EXPECT_EQ(w, c.params.width);
  EXPECT_EQ(h, c.params.height);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckSlice, ::testing::ValuesIn(kSlices),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns the message of a failed init, or "" when it succeeds, which no caller expects. The
// reader is passed by value, and after the throw its function pointer must still be null.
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
  // checkSlice accepts a palette slice as three channels, but the tile reader itself refuses one.
  EXPECT_EQ(init_error<std::uint8_t>(p.get(), reader_for(palette)), "palette images are not supported");
  tiff_params mask;
  mask.photometric = 4;
  mask.bps = 1;
  tiff_ptr m = open(mask);
  EXPECT_EQ(init_error<std::uint8_t>(m.get(), reader_for(mask)), "Photometric type 4 not supported.\n");
  tiff_params sixteen;
  sixteen.bps = 16;
  tiff_ptr s = open(sixteen);
  // The file has 16-bit samples, but the message names the 8 given to the TileReader, not the
  // value in the file.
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
  // The pattern is 0 at the origin. Inverting for MinIsWhite would give 65535, and shifting signed
  // values to unsigned would give 32768.
  EXPECT_EQ(planes[0][0], 0);
  // Row 5, column 3 in the default width of 40; the value is 3 * 977 + 5 * 1531 = 10586.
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
  // This tile spans 16 to 31 both ways, but the image ends at 19, so 4 x 4 samples are valid. The
  // first is (16 * 7 + 16 * 13) & 255 = 64.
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
  // A width of 0 tells the caller that the file has strips; the second number is then the rows per
  // strip.
  EXPECT_EQ(tulk::convert::get_tilesize(striped.get()), (std::pair<std::uint32_t, std::uint32_t>{0, 64}));
  // The largest value means a single strip for the whole image. Both get_tilesize and init have to
  // cut it to the 100 rows there are.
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

// With one sample per pixel the two storages hold the same bytes, so init should choose the same
// function for both, not just one with equal results.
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
    // Strips have 4 rows, so y = 8 is the first row of strip 2, the one overwritten; y = 4 above
    // was strip 1.
    tr.reader(tr, tif.get(), scratch, 0, 8, out.data());
    FAIL() << "corrupt strip read";
  } catch (const std::runtime_error& e) {
    // rfind from position 0 tests for a prefix; the file name that follows changes from run to
    // run.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to read strip 2 of directory 0 in ", 0), 0u) << e.what();
  }
}

// The path of a program on PATH ("" when there is none).
std::string on_path(const std::string& name) {
  // An unset PATH counts as empty. Empty entries are skipped, and the first folder with an
  // executable of that name wins.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return "";
}

// Sets entry index of the array of a tag in directory 0 of a little-endian
// classic TIFF (SHORT or LONG values).
void set_array_value(std::string& f, std::uint16_t tag, std::size_t index, std::uint32_t v) {
  // Bytes 4 to 7 of the header hold the offset of the first directory, which starts with a 2-byte
  // count of its entries.
  std::uint32_t ifd;
  std::memcpy(&ifd, f.data() + 4, 4);
  std::uint16_t n;
  std::memcpy(&n, f.data() + ifd, 2);
  for (std::size_t i = 0; i < n; ++i) {
    // Entries follow the count at 12 bytes each: tag, type, number of values, then the values or
    // their offset.
    const std::size_t at = ifd + 2 + 12 * i;
    std::uint16_t t, type;
    std::uint32_t count, off;
    std::memcpy(&t, f.data() + at, 2);
    std::memcpy(&type, f.data() + at + 2, 2);
    std::memcpy(&count, f.data() + at + 4, 4);
    std::memcpy(&off, f.data() + at + 8, 4);
    if (t != tag) continue;
    const std::size_t size = type == 3 ? 2 : 4;
    // A failed ASSERT returns from this function alone; the caller goes on with the text
    // unchanged.
    ASSERT_LT(index, count);
    // Values of up to 4 bytes in total stand in the entry itself, longer arrays at off. Two SHORTs
    // fit in the entry; three LONGs take 12 bytes and do not.
    const std::size_t where = count * size <= 4 ? at + 8 : off;
    const auto s16 = static_cast<std::uint16_t>(v);
    std::memcpy(f.data() + where + index * size, size == 2 ? static_cast<const void*>(&s16) : &v, size);
    return;
  }
  FAIL() << "no tag " << tag;
}

// init stays outside the try: set-up has to succeed on these files, and only the failed read
// counts as the expected error. An empty result means every tile was read.
std::string read_error(TIFF* tif, const tiff_params& params) {
  TileReader tr = reader_for(params);
  tr.init<std::uint8_t>(tif);
  try {
    read_all<std::uint8_t>(tr, tif);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Unmapped and uncompressed, libtiff would hand out the bytes at such a
// unit's offset; libtiff's own tools refuse it.
TEST_F(SliceFiles, UnitsStoredWithNoBytesAreFailedReads) {
  // tile is the side of a square tile, or 0 for strips; unit is the strip or tile whose byte count
  // is set to 0, counted through all planes.
  struct unit_case {
    const char* what;
    std::uint32_t tile;
    std::uint16_t compression;
    bool separate, offset_too;
    std::uint16_t spp;
    std::size_t unit;
    const char* message;  // <file>: the file's name
  };
  const char* strip1 = "Failed to read strip 1 of directory 0 in <file>";
  const char* tile = "Failed to read tile.\n";
  // With 40 x 30 pixels and 10 rows per strip, a plane has 3 strips, so strip 4 is the middle one
  // of the second plane. Tiles of 16 give 3 x 2 = 6 per plane, so tile 7 is the second one there.
  const unit_case table[] = {
      {"strip", 0, 1, false, false, 1, 1, strip1},
      {"strip, no offset either", 0, 1, false, true, 1, 1, strip1},
      {"strip, deflate", 0, 8, false, false, 1, 1, strip1},
      {"strip of the second plane", 0, 1, true, false, 2, 4, "Failed to read strip 4 of directory 0 in <file>"},
      {"tile", 16, 1, false, false, 1, 1, tile},
      {"tile, no offset either", 16, 1, false, true, 1, 1, tile},
      {"tile, deflate", 16, 8, false, false, 1, 2, tile},
      {"tile of the second plane", 16, 1, true, false, 2, 7, tile},
  };
  const std::string tiffinfo = on_path("tiffinfo");
  ASSERT_FALSE(tiffinfo.empty());
  for (const auto& c : table) {
    tiff_params params;
    params.rows_per_strip = 10;
    params.tile_w = params.tile_h = c.tile;
    params.compression = c.compression;
    params.separate = c.separate;
    params.spp = c.spp;
    const auto path = tmp / ("z" + std::to_string(++files) + ".tif");
    convert_test::write_tiff(path.string(), params);
    std::string f = tulk_test::read_file(path);
    // 325 and 279 are the byte counts of tiles and strips, 324 and 273 their offsets.
    set_array_value(f, c.tile ? 325 : 279, c.unit, 0);
    if (c.offset_too) set_array_value(f, c.tile ? 324 : 273, c.unit, 0);
    tulk_test::write_file(path, f);
    // Shows that the edit reached the right array: libtiff's own tool must complain about the
    // count as well.
    const auto info = tulk_test::run_child(tiffinfo, {"-D", path.string()});
    EXPECT_NE(info.err.find(c.tile ? "Invalid tile byte count" : "Invalid strip byte count 0"), std::string::npos)
        << c.what << ": " << info.err;
    std::string want = c.message;
    const auto at = want.find("<file>");
    // Cube reads ("rm"), the checksum (mapped) and sweeps (from memory).
    for (const char* mode : {"rm", "r"}) {
      // The "m" turns memory mapping off, so the two modes take different paths to the bytes
      // inside libtiff.
      tiff_ptr tif(TIFFOpen(path.c_str(), mode));
      ASSERT_TRUE(tif);
      std::string named = want;
      // Works on a copy, so the position found in want stays right for the next mode.
      if (at != std::string::npos) named.replace(at, 6, path.string());
      EXPECT_EQ(read_error(tif.get(), params), named) << c.what << ", " << mode;
    }
    tulk::convert::Tiff mem(std::vector<std::uint8_t>(f.begin(), f.end()), "rm");
    ASSERT_TRUE(mem.get());
    // A file read from memory has no name, so the message ends after "in ".
    if (at != std::string::npos) want.replace(at, 6, "");
    EXPECT_EQ(read_error(mem.get(), params), want) << c.what << ", from memory";
  }
}

TEST(Widening, Tables) {
  // 9 * 17, 2 * 85 and 1 * 255: the tables follow the same factors as widened.
  EXPECT_EQ(tulk::convert::conv4bit[9], 153);
  EXPECT_EQ(tulk::convert::conv2bit[2], 170);
  EXPECT_EQ(tulk::convert::conv1bit[1], 255);
}

}  // namespace
