// TIFF cubes written with libtiff at test time, each accepted by tiffinfo;
// tiled and striped copies made by tiffcp load the same voxels.
#include <gtest/gtest.h>

#include <cstring>
#include <system_error>

#include "cube_loader_fixtures.hh"
#include "testutil/temp-dir.hh"

namespace fx = cube_fixtures;

namespace {

// The voxel a page's sample becomes in a cube of the given type.
std::uint16_t expected(const fx::tiff_page& p, std::uint16_t v, tulk::cube_type type) {
  // The palette is looked up before the depth test, so a 4-bit palette index gives its 16-bit red
  // value and is not scaled. Other samples below 8 bits are stretched to 0..255: a 4-bit 7 becomes
  // 7 * 255 / 15 = 119 and a 1-bit 1 becomes 255. Photometric 0 has no branch of its own, so
  // white-is-zero samples are expected without inversion.
  std::uint32_t out = v;
  if (p.photometric == 3)
    out = p.red[v];
  else if (p.bits < 8)
    out = v * 255u / ((1u << p.bits) - 1);
  // A u8 cube keeps the low byte of a wider value, so a red of 0xabf5 in such a cube is expected
  // as 0xf5.
  return static_cast<std::uint16_t>(type == tulk::cube_type::u8 ? out & 255 : out);
}

// The ASSERT lines leave this helper and not the calling test, which runs on after a failure. They
// come before the voxel loop so that c.at is not asked for coordinates outside the cube.
void expect_pages(const fx::loaded& c, const std::vector<fx::tiff_page>& pages) {
  ASSERT_EQ(c.sizes[2], std::int32_t(pages.size()));
  // Mismatches are counted and reported once per cube, which keeps a wholly wrong cube from
  // printing one failure per voxel.
  std::size_t wrong = 0;
  for (unsigned z = 0; z < pages.size(); ++z) {
    const auto& p = pages[z];
    ASSERT_EQ(c.sizes[0], std::int32_t(p.w));
    ASSERT_EQ(c.sizes[1], std::int32_t(p.h));
    for (unsigned y = 0; y < p.h; ++y)
      for (unsigned x = 0; x < p.w; ++x) wrong += c.at(x, y, z) != expected(p, p.samples[y * p.w + x], c.type);
  }
  EXPECT_EQ(wrong, 0u);
}

// A tile of 0 means strips; otherwise it is the tile's edge, and those rows leave rows_per_strip
// at 0. The type is the one expected of the loaded cube, which follows from depth and photometric:
// palettes give u16 even at 4 bits.
struct layout {
  const char* name;
  unsigned w, h, bits, spp, photometric, planar, tile, rows_per_strip;
  tulk::cube_type type;
};

// Pages differ in the last argument to make_page and in their palettes, so a loader that repeats
// or swaps directories is caught by expect_pages.
std::vector<fx::tiff_page> pages_of(const layout& l, unsigned count) {
  std::vector<fx::tiff_page> pages;
  for (unsigned i = 0; i < count; ++i) {
    auto p = fx::make_page(l.w, l.h, l.bits, 11 + i);
    p.spp = l.spp;
    p.photometric = l.photometric;
    p.planar = l.planar;
    p.tile = l.tile;
    p.rows_per_strip = l.rows_per_strip;
    // 997 is odd, so the products stay distinct after the cut to 16 bits and no two indexes share
    // a red value. On page 0, index 66 gives 65802 + 3 = 65805, stored as 269.
    if (l.photometric == 3)
      for (unsigned k = 0; k < (1u << l.bits); ++k) p.red.push_back(static_cast<std::uint16_t>(k * 997 + 3 + i));
    pages.push_back(std::move(p));
  }
  return pages;
}

// Sizes are mostly chosen not to fill their units. A 13-pixel row at 1 bit takes two bytes with
// three bits over, and 37 x 23 in tiles of 16 needs 3 x 2 tiles whose last column holds 5 pixels
// and last row 7. A loader that ignores row padding or border clipping shifts or overruns voxels
// here.
const layout layouts[] = {
    {"gray8 strips", 37, 23, 8, 1, 1, 1, 0, 5, tulk::cube_type::u8},
    {"gray16 strips", 37, 23, 16, 1, 1, 1, 0, 4, tulk::cube_type::u16},
    {"white-is-zero 1-bit, width 13", 13, 9, 1, 1, 0, 1, 0, 2, tulk::cube_type::u8},
    {"2-bit", 19, 7, 2, 1, 1, 1, 0, 3, tulk::cube_type::u8},
    {"4-bit", 21, 6, 4, 1, 1, 1, 0, 4, tulk::cube_type::u8},
    {"one strip, RowsPerStrip above the length", 20, 10, 8, 1, 1, 1, 0, 1000, tulk::cube_type::u8},
    {"palette 8-bit", 17, 11, 8, 1, 3, 1, 0, 3, tulk::cube_type::u16},
    {"palette 4-bit", 17, 11, 4, 1, 3, 1, 0, 3, tulk::cube_type::u16},
    {"RGB contiguous", 15, 9, 8, 3, 2, 1, 0, 4, tulk::cube_type::u8},
    {"RGB separate planes 16-bit", 15, 9, 16, 3, 2, 2, 0, 4, tulk::cube_type::u16},
    {"separated, 2 samples", 15, 9, 8, 2, 5, 1, 0, 4, tulk::cube_type::u8},
    {"tiles 16, clipped borders", 37, 23, 8, 1, 1, 1, 16, 0, tulk::cube_type::u8},
    {"tiles 16, 16-bit", 37, 23, 16, 1, 1, 1, 16, 0, tulk::cube_type::u16},
    {"tiles 16, 1-bit", 21, 17, 1, 1, 1, 1, 16, 0, tulk::cube_type::u8},
    {"tiles 16, RGB separate", 33, 18, 8, 3, 2, 2, 16, 0, tulk::cube_type::u8},
    {"tiles 16, palette", 18, 20, 8, 1, 3, 1, 16, 0, tulk::cube_type::u16},
};

// GoogleTest builds a new fixture object for each test, so the fixed file names used below belong
// to one layout's own directory.
class TiffLayouts : public testing::TestWithParam<layout> {
 protected:
  tulk_test::TempDir dir{"tulk-tiff"};
};

// The first load is checked against the samples that were written. The converted copy and the
// in-memory load are then compared with that cube's voxels, so one set of expected values covers
// three routes.
TEST_P(TiffLayouts, LoadAndCopiesLoadTheSame) {
  const layout& l = GetParam();
  const auto pages = pages_of(l, 3);
  const auto p = dir / "a.tif";
  fx::write_tiff(p, pages);
  fx::run_ok("tiffinfo", {p.string()});
  const auto c = fx::load_file(p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, l.type);
  expect_pages(*c, pages);
  // The other storage: tiles for strips, strips for tiles.
  const auto copy = dir / "b.tiff";
  // Of the table's rows, "RGB separate planes 16-bit" is the one that meets this condition. The
  // remaining rows go through tiffcp.
  if (l.bits == 16 && l.planar == 2 && !l.tile) {
    // tiffcp 4.5 mixes the bytes of 16-bit separate planes when it tiles
    // them; that copy is written with libtiff directly.
    auto tiled = pages;
    // Changing the tile size alone keeps the samples, so the voxels of this copy must still equal
    // those of the striped file.
    for (auto& t : tiled) t.tile = 16;
    fx::write_tiff(copy, tiled);
  } else if (l.tile)
    fx::run_ok("tiffcp", {"-s", "-r", "3", p.string(), copy.string()});
  else
    fx::run_ok("tiffcp", {"-t", "-w", "16", "-l", "16", p.string(), copy.string()});
  fx::run_ok("tiffinfo", {copy.string()});
  const auto d = fx::load_file(copy);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->voxels, c->voxels);
  // and from memory, as downloaded files come
  const auto m = fx::load_bytes("m.TIF", tulk_test::read_file(p));
  // The upper-case ending has to be recognised too, or no cube comes back here.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->voxels, c->voxels);
}

// GoogleTest accepts letters, digits and underscores in parameter names, so other characters are
// replaced: "gray8 strips" becomes gray8_strips. Two layouts whose names differ only in
// punctuation would collide and be rejected.
INSTANTIATE_TEST_SUITE_P(Tiff, TiffLayouts, testing::ValuesIn(layouts), [](const auto& info) {
  std::string n;
  // The cast is needed because isalnum is undefined for negative char values.
  for (const char* s = info.param.name; *s; ++s) n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
  return n;
});

class TiffFiles : public testing::Test {
 protected:
  tulk_test::TempDir dir{"tulk-tiff"};

  // The text of what loading the pages throws ("" when it does not); the
  // file itself is one tiffinfo reads.
  std::string error_of(const std::vector<fx::tiff_page>& pages) {
    const auto p = dir / "e.tif";
    fx::write_tiff(p, pages);
    fx::run_ok("tiffinfo", {p.string()});
    // The load goes through memory, while tiffinfo has checked the same bytes on disk.
    return error_of_bytes(tulk_test::read_file(p));
  }
  static std::string error_of_bytes(const std::string& bytes) {
    try {
      // The result is dropped, so "" means that nothing was thrown; a load that returns no cube
      // gives "" as well.
      fx::load_bytes("e.tif", bytes);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

fx::tiff_page page(unsigned bits, unsigned photometric = 1, unsigned spp = 1, unsigned w = 9, unsigned h = 5) {
  // Samples for a 12-bit page are made as 8-bit ones and the page is relabelled afterwards. Those
  // pages are used for refusals, so their values do not matter.
  auto p = fx::make_page(w, h, bits == 12 ? 8 : bits);
  p.bits = bits;
  p.photometric = photometric;
  p.spp = spp;
  // A TIFF colour map has 2^bits entries per channel. The constant fill is enough for the refusal
  // rows; a test that compares voxels must set its own reds.
  if (photometric == 3) p.red.assign(std::size_t{1} << bits, 0x1234);
  return p;
}

TEST_F(TiffFiles, SinglePageGivesDepthOne) {
  const auto pages = std::vector{page(8)};
  fx::write_tiff(dir / "one.tiff", pages);
  const auto c = fx::load_file(dir / "one.tiff");
  ASSERT_TRUE(c);
  // Sizes are in the order width, height, number of directories, and a lone page still gives a
  // three-dimensional cube.
  EXPECT_EQ(c->sizes, (std::array<std::int32_t, 3>{9, 5, 1}));
}

TEST_F(TiffFiles, GrayThenPaletteGivesLowBytesOfRed) {
  auto pal = page(8, 3);
  // The low byte runs against the index: entry 10 is 0xabf5, so the voxel must be 245. Storing the
  // index would give 10 and storing the high byte would give 0xab, and both would be noticed.
  for (unsigned k = 0; k < 256; ++k) pal.red[k] = static_cast<std::uint16_t>(0xab00 + (255 - k));
  const std::vector<fx::tiff_page> pages{page(8), pal};
  const auto p = dir / "mixed.tif";
  fx::write_tiff(p, pages);
  fx::run_ok("tiffinfo", {p.string()});
  const auto c = fx::load_file(p);
  ASSERT_TRUE(c);
  // Directory 0 fixes the type for the whole cube. Its gray 8-bit page makes it u8, although a
  // palette page in first place would give u16.
  EXPECT_EQ(c->type, tulk::cube_type::u8);
  expect_pages(*c, pages);
}

// The position of a page matters as much as its content. Twelve bits in directory 0 is
// "Unsupported bits per sample", but after an 8-bit page it is "TIFF pages differ"; a mask also
// has two different texts. Messages are compared whole, including the newline that some of them
// end with.
TEST_F(TiffFiles, RefusalTable) {
  struct refusal {
    const char* what;
    std::vector<fx::tiff_page> pages;
    const char* message;
  };
  const refusal table[] = {
      {"mask in directory 0", {page(1, 4)}, "Unsupported photometric"},
      {"12 bits in directory 0", {page(12)}, "Unsupported bits per sample"},
      {"RGB of one sample", {page(8, 2, 1)}, "Wrong spp for RGB image: 1 samples per pixel (RGB needs 3)"},
      {"RGB with alpha", {page(8, 2, 4)}, "Wrong spp for RGB image: 4 samples per pixel (RGB needs 3)"},
      {"palette of three samples", {page(8, 3, 3)}, "Wrong spp for PALETTE image"},
      {"palette then gray", {page(8, 3), page(8)}, "Bits per sample 8 not supported.\n"},
      {"mask in a later directory", {page(1), page(1, 4)}, "Photometric type 4 not supported.\n"},
      {"12 bits in a later directory", {page(8), page(12)}, "TIFF pages differ"},
      {"16 bits after 8", {page(8), page(16)}, "TIFF pages differ"},
      {"narrower later page", {page(8), page(8, 1, 1, 8, 5)}, "TIFF pages differ"},
      {"longer later page", {page(8), page(8, 1, 1, 9, 6)}, "TIFF pages differ"},
      {"more samples later", {page(8), page(8, 1, 2)}, "TIFF pages differ"},
  };
  for (const auto& r : table) EXPECT_EQ(error_of(r.pages), r.message) << r.what;
}

// Little-endian classic TIFF as libtiff writes it here: the entry of a tag
// in directory 0.
std::size_t entry_of(const std::string& f, std::uint16_t tag) {
  // Bytes 4 to 7 of the header hold the offset of directory 0. The fields are copied with memcpy
  // because they need not be aligned, and they come out right on a little-endian host.
  std::uint32_t ifd;
  std::memcpy(&ifd, f.data() + 4, 4);
  std::uint16_t n;
  std::memcpy(&n, f.data() + ifd, 2);
  for (std::size_t i = 0; i < n; ++i) {
    // A directory is a 2-byte count followed by 12-byte entries, so entry 3 starts at ifd + 2 +
    // 36. Within an entry the tag is at +0, the type at +2, the count at +4 and the value or its
    // offset at +8, which the patching code below relies on.
    const std::size_t at = ifd + 2 + 12 * i;
    std::uint16_t t;
    std::memcpy(&t, f.data() + at, 2);
    if (t == tag) return at;
  }
  // A missing tag stops the test here, so no unrelated bytes get patched.
  throw std::runtime_error("no tag " + std::to_string(tag));
}

// Patches a single-valued tag in place. The file keeps its length, so the offsets stored elsewhere
// in it stay right.
void set_value(std::string& f, std::uint16_t tag, std::uint32_t v) {
  const std::size_t at = entry_of(f, tag);
  std::uint16_t type;
  std::memcpy(&type, f.data() + at + 2, 2);
  // Type 3 is SHORT, whose value sits in the first two bytes of the value field. A value such as
  // 0x80000000 does not fit, so the entry is turned into a LONG, which fills the four bytes.
  if (type == 3 && v <= 0xffff) {
    const auto s = static_cast<std::uint16_t>(v);
    std::memcpy(f.data() + at + 8, &s, 2);
  } else {
    const std::uint16_t long_type = 4;  // a SHORT entry cannot hold it
    std::memcpy(f.data() + at + 2, &long_type, 2);
    std::memcpy(f.data() + at + 8, &v, 4);
  }
}

TEST_F(TiffFiles, DamagedHeaders) {
  const auto p = dir / "h.tif";
  fx::write_tiff(p, {page(8), page(8)});
  const std::string good = tulk_test::read_file(p);
  // entry_of and set_value understand this byte order and this variant of TIFF. The explicit
  // length keeps the zero byte in the comparison.
  ASSERT_EQ(good.substr(0, 4), std::string("II*\0", 4));
  struct damage {
    const char* what;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> values;
    const char* message;
  };
  // libtiff itself refuses some values while it reads the directory.
  const damage table[] = {
      {"zero width", {{256, 0}}, "TIFFClientOpen: Invalid argument"},
      {"zero length", {{257, 0}}, "TIFFClientOpen: Invalid argument"},
      {"width 2^31", {{256, 0x80000000u}}, "wrong sizes"},
      {"length 2^31", {{257, 0x80000000u}}, "wrong sizes"},
      {"volume above 2^36 bytes", {{256, 0x7fffffffu}, {257, 0x7fffffffu}}, "image too large"},
      {"no samples", {{277, 0}}, "TIFFClientOpen: Invalid argument"},
      {"planar configuration 3", {{284, 3}}, "TIFFClientOpen: Invalid argument"},
      {"12 bits", {{258, 12}}, "Unsupported bits per sample"},
      {"transparency mask", {{262, 4}}, "Unsupported photometric"},
      {"65535 samples per pixel of a wide row", {{256, 65535}, {277, 65535}}, "Strip too large for the image.\n"},
  };
  for (const auto& d : table) {
    // Damage is applied to a fresh copy, so rows do not add up. In the row above 2^36 bytes both
    // sides are 2^31 - 1 and pass as sizes by themselves, so the refusal must come from the
    // product. The last row claims 65535 * 65535 = 4294836225 bytes for one line of a page that
    // holds 45.
    std::string f = good;
    for (auto [tag, value] : d.values) set_value(f, tag, value);
    EXPECT_EQ(error_of_bytes(f), d.message) << d.what;
  }
  EXPECT_EQ(error_of_bytes("not a tiff at all"), "TIFFClientOpen: Invalid argument");
}

// A tile of gigabytes around a page of a few bytes is refused before its
// buffer is made; tiles well beyond a small page still load.
TEST_F(TiffFiles, TilesFarBeyondThePageAreRefused) {
  // At 40 x 30, a single 256 tile holds 65536 bytes for 1200 pixels and must be accepted, while
  // tiles of 16 need 3 x 2 of them. Equal voxels show that the surplus of the large tile is cut
  // away.
  auto pg = page(8, 1, 1, 40, 30);
  pg.tile = 256;
  fx::write_tiff(dir / "t256.tif", {pg});
  pg.tile = 16;
  fx::write_tiff(dir / "t16.tif", {pg});
  const auto small = fx::load_file(dir / "t16.tif");
  ASSERT_TRUE(small);
  const auto large = fx::load_file(dir / "t256.tif");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->voxels, small->voxels);

  std::string f = tulk_test::read_file(dir / "t16.tif");
  // 65520 is a multiple of 16, as TIFF tile sizes must be, so the size itself is legal. One such
  // tile would take 65520 * 65520 = 4292870400 bytes.
  set_value(f, 322, 65520);
  set_value(f, 323, 65520);
  EXPECT_EQ(error_of_bytes(f), "Tile too large for the image.\n");
}

TEST_F(TiffFiles, StripsThatDoNotReadAreErrors) {
  const auto p = dir / "s.tif";
  auto pg = page(8, 1, 1, 40, 30);
  // 30 rows in strips of 10 make three strips a page, so the byte counts patched below form an
  // array and not a single inline value.
  pg.rows_per_strip = 10;
  pg.compression = 8;  // deflate: a short strip cannot be repaired by libtiff
  fx::write_tiff(p, {pg, pg});
  const std::string good = tulk_test::read_file(p);
  // Cut the file inside the second page's data: from disk libtiff reads
  // short; from memory the stream refuses the seek and that error comes out.
  const std::string cut = good.substr(0, good.size() - 700);
  const auto cut_path = dir / "cut.tif";
  tulk_test::write_file(cut_path, cut);
  std::string from_disk, from_memory;
  try {
    fx::load_file(cut_path);
  } catch (const std::exception& e) {
    from_disk = e.what();
  }
  // From disk it is enough that some error comes out; its text is left open.
  EXPECT_FALSE(from_disk.empty());
  EXPECT_THROW(fx::load_bytes("cut.tif", cut), std::exception);
  // A strip whose byte count is too small for its rows.
  std::string shortened = good;
  const std::size_t counts = entry_of(shortened, 279);
  std::uint16_t type;
  std::memcpy(&type, shortened.data() + counts + 2, 2);
  std::uint32_t off;
  // Three counts take at least 6 bytes and do not fit the 4-byte value field, so that field holds
  // the offset of the array.
  std::memcpy(&off, shortened.data() + counts + 8, 4);
  const std::uint32_t small = 17;
  // The copy of two bytes works because the low half of a little-endian 17 comes first.
  std::memcpy(shortened.data() + off, &small, type == 3 ? 2 : 4);  // the first strip: 17 bytes
  EXPECT_EQ(error_of_bytes(shortened), "Failed to read strip.\n");
}

// Sets entry index of the array of a tag in directory 0 (SHORT or LONG).
void set_array_value(std::string& f, std::uint16_t tag, std::size_t index, std::uint32_t v) {
  const std::size_t at = entry_of(f, tag);
  std::uint16_t type;
  std::uint32_t count, off;
  std::memcpy(&type, f.data() + at + 2, 2);
  std::memcpy(&count, f.data() + at + 4, 4);
  std::memcpy(&off, f.data() + at + 8, 4);
  const std::size_t size = type == 3 ? 2 : 4;
  if (index >= count) throw std::runtime_error("no such unit");
  // TIFF keeps an array inside the entry when it fits four bytes: two SHORT values stay at at + 8,
  // three are stored at off.
  const std::size_t where = count * size <= 4 ? at + 8 : off;
  const auto s = static_cast<std::uint16_t>(v);
  std::memcpy(f.data() + where + index * size, size == 2 ? static_cast<const void*>(&s) : &v, size);
}

TEST_F(TiffFiles, UnitsStoredWithNoBytesAreFailedReads) {
  struct unit_case {
    const char* what;
    unsigned tile, compression, planar, spp, unit;
    bool offset_too;  // a writer that never wrote the unit: offset 0 as well
    const char* message;
  };
  const char* strip = "Failed to read strip.\n";
  // A contiguous tile fails with a different text from a strip or a tile of a separate plane, and
  // the table holds the loader to that difference.
  const char* contiguous_tile = "TIFFReadEncodedTile: iostream error";
  const unit_case table[] = {
      {"strip, uncompressed", 0, 1, 1, 1, 1, false, strip},
      {"strip, uncompressed, no offset", 0, 1, 1, 1, 1, true, strip},
      {"first strip, deflate", 0, 8, 1, 1, 0, false, strip},
      {"last strip of a separate first plane", 0, 1, 2, 3, 2, false, strip},
      {"tile, uncompressed", 16, 1, 1, 1, 1, false, contiguous_tile},
      {"tile, uncompressed, no offset", 16, 1, 1, 1, 1, true, contiguous_tile},
      {"tile, deflate", 16, 8, 1, 1, 3, false, contiguous_tile},
      {"tile of a separate first plane", 16, 1, 2, 3, 1, false, "Failed to read tile.\n"},
  };
  for (const auto& c : table) {
    // 40 x 30 gives 3 strips or 6 tiles per plane. With separate planes the arrays run plane after
    // plane, so strip 2 is the last of the first plane. Changing the size moves what the unit
    // column points at.
    auto pg = page(8, c.spp == 3 ? 2 : 1, c.spp, 40, 30);
    pg.rows_per_strip = 10;
    pg.tile = c.tile;
    pg.compression = c.compression;
    pg.planar = c.planar;
    const auto p = dir / "z.tif";
    fx::write_tiff(p, {pg, pg});
    std::string f = tulk_test::read_file(p);
    // Tags 325 and 279 are the byte counts of tiles and strips; 324 and 273 are their offsets.
    set_array_value(f, c.tile ? 325 : 279, c.unit, 0);
    if (c.offset_too) set_array_value(f, c.tile ? 324 : 273, c.unit, 0);
    tulk_test::write_file(p, f);
    // libtiff's own tool refuses the unit as it reads the data.
    const auto info = fx::run_tool("tiffinfo", {"-D", p.string()});
    EXPECT_NE(info.err.find(c.tile ? "Invalid tile byte count" : "Invalid strip byte count 0"), std::string::npos)
        << c.what << ": " << info.err;
    std::string from_disk;
    try {
      fx::load_file(p);
    } catch (const std::exception& e) {
      from_disk = e.what();
    }
    EXPECT_EQ(from_disk, c.message) << c.what;
    EXPECT_EQ(error_of_bytes(f), c.message) << c.what << ", from memory";
  }
}

TEST_F(TiffFiles, ADirectoryThatDoesNotReadIsNotTheEnd) {
  const auto p = dir / "chain.tif";
  fx::write_tiff(p, {page(8), page(8), page(8)});
  std::string f = tulk_test::read_file(p);
  // Directory 0's link to directory 1 points beyond the end of the file.
  std::uint32_t ifd;
  std::memcpy(&ifd, f.data() + 4, 4);
  std::uint16_t n;
  std::memcpy(&n, f.data() + ifd, 2);
  const std::uint32_t beyond = static_cast<std::uint32_t>(f.size()) + 1000;
  // The link to the next directory follows the entries directly, at ifd + 2 + 12 * n.
  std::memcpy(f.data() + ifd + 2 + 12 * n, &beyond, 4);
  tulk_test::write_file(p, f);
  try {
    fx::load_file(p);
    // A loader that took the failed read for the end of the chain would return a one-page cube and
    // land here.
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_STREQ(e.what(), "TIFFReadDirectory: Invalid argument");
  }
  // From memory the stream itself refuses the seek, and that error comes out.
  try {
    fx::load_bytes("chain.tif", f);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
}

TEST_F(TiffFiles, AStreamFailureIsRethrown) {
  const auto p = dir / "f.tif";
  fx::write_tiff(p, {page(8, 1, 1, 40, 30)});
  std::string f = tulk_test::read_file(p);
  // The strip offsets point far beyond the end of the in-memory file.
  const std::size_t offsets = entry_of(f, 273);
  // The value is just below 2^31, so it stays positive as a signed 32-bit offset and is a seek
  // past the end.
  const std::uint32_t far = 0x7fff0000u;
  std::memcpy(f.data() + offsets + 8, &far, 4);
  try {
    fx::load_bytes("f.tif", f);
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // The code of the stream's own error has to survive the passage through libtiff.
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
}

}  // namespace
