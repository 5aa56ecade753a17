// V3D raw and packed stacks: the 8-bit and 16-bit codes as tables of code
// bytes and the voxels they give, runs across rows and slices, and every
// refusal with its text (and its line on standard error).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/cube-loader.hh"
#include "cube-testing.hh"
#include "testutil/stderr-capture.hh"

namespace {

using namespace cube_testing;
using tulk::cube_type;

// What one load left behind. Since voxels is assigned after the whole load, it stays empty when an
// exception was thrown.
struct outcome {
  std::string voxels;  // packed bytes, when the load succeeded
  std::string error;   // what(), prefixed "logic: " for a logic error
  std::string err;     // standard error
};

// Loads header + body as a raw (packed false) or packed stack.
outcome run(bool packed, unsigned data_type, std::array<std::int32_t, 3> sizes, const std::string& body,
            std::int32_t channels = 1) {
  outcome o;
  // Capturing starts before the loader is made, so a line printed while the header is read or
  // while the body is decoded ends up in err.
  tulk_test::stderr_capture cap;
  try {
    // The loader is given the stream by reference, so sb is declared first and destroyed last.
    auto sb = mem_stream(v3d_header(packed, data_type, sizes, channels) + body);
    auto loader = tulk::make_cube_loader_v3d(*sb, packed);
    o.voxels = load(*loader).bytes;
  } catch (const std::logic_error& e) {
    // The prefix lets the tables tell the two exception types apart; neither handler would catch
    // the other's type.
    o.error = std::string("logic: ") + e.what();
  } catch (const std::runtime_error& e) {
    o.error = e.what();
  }
  o.err = cap.take();
  return o;
}

struct code_row {
  const char* name;
  std::string codes;   // code bytes and payloads
  std::string voxels;  // bytes they decode to
};

// Every row decodes to a volume of its own length, one row of voxels.
void check_codes(unsigned data_type, const std::vector<code_row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // For types 1 and 2 the data type number is also the bytes per voxel, so 4 bytes of type 2
    // make a row of 2 voxels.
    auto x = static_cast<std::int32_t>(r.voxels.size() / data_type);
    outcome o = run(true, data_type, {x, 1, 1}, r.codes);
    // Checked first, so that a refused row shows its message beside the missing voxels.
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.voxels, r.voxels);
  }
}

std::string repeated(std::size_t n, const std::string& unit) {
  std::string s;
  while (n--) s += unit;
  return s;
}

TEST(V3dPacked, EightBitCodes) {
  const std::string lit33 = random_bytes(33, 5);
  // Codes 0 to 32 copy code + 1 literal bytes, 33 to 127 hold code - 32 differences of two bits
  // each, and 128 to 255 repeat one byte code - 127 times. A difference adds to the voxel before
  // it, so those rows first need a literal or a repeat.
  check_codes(1, {
      {"code 0: literal of 1", bytes({0, 7}), bytes({7})},
      {"code 32: literal of 33", bytes({32}) + lit33, lit33},
      {"code 128: repeat of 1", bytes({128, 9}), bytes({9})},
      {"code 255: repeat of 128", bytes({255, 9}), std::string(128, 9)},
      {"code 33: difference of 1 (+1)", bytes({0, 10, 33, 0x01}), bytes({10, 11})},
      // Fields from the low bits: 0, 1, 2, 3 add +0, +1, +2, -1.
      {"code 36 after 10", bytes({0, 10, 36, 0xE4}), bytes({10, 10, 11, 13, 12})},
      {"code 37: the fifth field is in the next byte", bytes({128, 10, 37, 0x55, 0x02}), bytes({10, 11, 12, 13, 14, 16})},
      {"code 127: difference of 95", bytes({128, 0, 127}) + std::string(24, '\x55'),
       [] {
         // The repeat gives a single 0 and each 0x55 byte holds four fields of +1, so voxel i has
         // the value i. The 95 fields take 190 bits, which leaves the last field of the 24 bytes
         // unused.
         std::string s(1, '\0');
         for (int i = 1; i <= 95; i++) s += static_cast<char>(i);
         return s;
       }()},
      {"sums wrap modulo 256", bytes({0, 255, 34, 0x05}), bytes({255, 0, 1})},
      {"below zero wraps too", bytes({128, 0, 33, 0x03}), bytes({0, 255})},
      {"a repeat sets the previous value", bytes({129, 50, 33, 0x02}), bytes({50, 50, 52})},
  });
}

TEST(V3dPacked, SixteenBitCodes) {
  const std::string lit32 = random_bytes(64, 6);
  // Codes 0 to 31 copy code + 1 voxels, 32 to 95 hold code - 31 differences of three bits each,
  // and 224 to 255 repeat one voxel code - 222 times. Field values 1 to 4 add themselves, and 5, 6
  // and 7 subtract 1, 2 and 3. Thus 0xB8 starts with 101 110, which takes 1000 to 999 and then
  // 997.
  check_codes(2, {
      {"code 0: literal of 1", bytes({0}) + le16({1000}), le16({1000})},
      {"code 31: literal of 32", bytes({31}) + lit32, lit32},
      {"code 224: repeat of 2", bytes({224}) + le16({0x1234}), le16({0x1234, 0x1234})},
      {"code 255: repeat of 33", bytes({255}) + le16({7}), repeated(33, le16({7}))},
      // Fields from the high bits: 5 and 6 add -1 and -2.
      {"code 33 after 1000", bytes({0}) + le16({1000}) + bytes({33, 0xB8}), le16({1000, 999, 997})},
      {"code 32: difference of 1 (+4)", bytes({0}) + le16({1}) + bytes({32, 0x80}), le16({1, 5})},
      // +1 +2 +3 = 001 010 011: the third field crosses into the second byte.
      {"fields across bytes", bytes({224}) + le16({100}) + bytes({34, 0x29, 0x80}), le16({100, 100, 101, 103, 106})},
      {"code 95: difference of 64 (-3 each)", bytes({0}) + le16({300}) + bytes({95}) + repeated(8, bytes({0xFF, 0xFF, 0xFF})),
       [] {
         // 64 fields of three bits fill 24 bytes exactly, and the last voxel is 300 - 192 = 108,
         // so this row never wraps.
         std::string s = le16({300});
         for (unsigned i = 1; i <= 64; i++) s += le16({300 - 3 * i});
         return s;
       }()},
      {"sums keep the low 16 bits", bytes({0}) + le16({0xFFFF}) + bytes({32, 0x20}), le16({0xFFFF, 0x0000})},
  });
}

TEST(V3dPacked, RunsCrossRowsAndSlices) {
  // 3 x 2 x 2: a repeat of 4 fills row 0 and starts row 1; a literal of 5
  // ends row 1 and fills slice 1's row 0; the last repeat fills its row 1.
  outcome o = run(true, 1, {3, 2, 2}, bytes({131, 1, 4, 2, 3, 4, 5, 6, 130, 7}));
  ASSERT_EQ(o.error, "");
  // The runs of 4, 5 and 3 add up to the 12 voxels, and the expected bytes hold the rows back to
  // back, without padding.
  EXPECT_EQ(o.voxels, bytes({1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 7, 7}));
}

TEST(V3dPacked, Refusals) {
  struct row {
    const char* name;
    unsigned data_type;
    std::array<std::int32_t, 3> sizes;
    std::string body;
    std::string error;
    std::string err;
  };
  // The first number of a "failed" line is the hex file position of the code that could not be
  // decoded. 2b is 43, right behind the header; 2e is 46, after a literal of three bytes. The last
  // field is the previous voxel value, here 0001, or ffffffff when there is none yet. Input that
  // ends inside a code is a logic error, while input that ends between codes is a "premature eof".
  const std::vector<row> cases = {
      {"difference before any value", 1, {4, 1, 1}, bytes({33, 0}), "logic: failed to extract",
       "failed: 00002b:00002b ffffffff\n"},
      {"16-bit code 96", 2, {4, 1, 1}, bytes({0, 1, 0, 96}), "logic: failed to extract", "failed: 00002e:00002d 0001\n"},
      {"16-bit code 223", 2, {4, 1, 1}, bytes({223}), "logic: failed to extract", "failed: 00002b:00002b ffffffff\n"},
      {"literal cut short", 1, {8, 1, 1}, bytes({5, 1, 2}), "logic: failed to extract",
       "failed: 00002b:00002b ffffffff\n"},
      {"repeat without its value", 2, {8, 1, 1}, bytes({224, 1}), "logic: failed to extract",
       "failed: 00002b:00002b ffffffff\n"},
      {"last run too long", 1, {4, 1, 1}, bytes({132, 3}), "raw size not correct", "total: 5!=4\n"},
      {"cut between codes", 1, {4, 1, 1}, bytes({129, 3}), "premature eof", "premature eof\n"},
      {"bytes after the last code", 1, {4, 1, 1}, bytes({131, 3, 0}), "more to read", ""},
      {"a second channel", 1, {2, 1, 1}, bytes({129, 3, 129, 4}), "more to read", ""},
      {"empty volume with a body", 1, {5, 5, 0}, bytes({0}), "more to read", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcome o = run(true, c.data_type, c.sizes, c.body);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.err, c.err);
  }
  // The same empty volume is accepted once no body follows it.
  EXPECT_EQ(run(true, 1, {5, 5, 0}, "").error, "");
}

TEST(V3dRaw, Bodies) {
  // 24 bytes fit both 4 x 3 x 2 voxels of one byte and 2 x 3 x 2 voxels of two bytes.
  const std::string body = random_bytes(24, 3);
  outcome o = run(false, 1, {4, 3, 2}, body);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.voxels, body);
  EXPECT_EQ(run(false, 2, {2, 3, 2}, body).voxels, body);  // 16-bit voxels keep their bytes
  EXPECT_EQ(run(false, 1, {4, 3, 2}, body + "x").error, "more to read");
  EXPECT_EQ(run(false, 1, {4, 3, 2}, body.substr(1)).error, "failed to read stride");
  // Two channels of 12 voxels: the first fills the volume, and the second is refused as left-over
  // input.
  EXPECT_EQ(run(false, 1, {4, 3, 1}, body, 2).error, "more to read");
  EXPECT_EQ(run(false, 1, {0, 3, 2}, "").voxels, "");
  // No voxels: done at once, not after 2^62 empty rows.
  EXPECT_EQ(run(false, 1, {0, INT32_MAX, INT32_MAX}, "").error, "");
  EXPECT_EQ(run(true, 2, {0, INT32_MAX, INT32_MAX}, "").error, "");
  // Finishing early must not skip the check for left-over bytes.
  EXPECT_EQ(run(true, 2, {0, INT32_MAX, INT32_MAX}, "x").error, "more to read");
  EXPECT_EQ(run(true, 1, {5, 0, INT32_MAX}, "").error, "");
}

TEST(V3dHeader, Refusals) {
  struct row {
    const char* name;
    std::string file;
    bool packed;
    std::string error;
  };
  // A valid file of 44 bytes, a 43-byte header and one voxel, so the 42-byte cut below lacks the
  // last byte of the header.
  const std::string raw = v3d_header(false, 1, {1, 1, 1}) + "v";
  // Type 257 has 1 as its low byte, so it is refused only if the whole field is compared. The
  // packed and raw headers differ, and each is refused when opened as the other.
  const std::vector<row> cases = {
      {"42 bytes", raw.substr(0, 42), false, "failed to read file header"},
      {"empty", "", true, "failed to read file header"},
      {"big-endian letter", v3d_header(false, 1, {1, 1, 1}, 1, 'B') + "v", false, "wrong file header"},
      {"packed opened as raw", v3d_header(true, 1, {1, 1, 1}) + "v", false, "wrong file header"},
      {"raw opened as packed", raw, true, "wrong file header"},
      {"data type 0", v3d_header(false, 0, {1, 1, 1}), false, "wrong type"},
      {"data type 3", v3d_header(false, 3, {1, 1, 1}), false, "wrong type"},
      {"data type 4 (float)", v3d_header(true, 4, {1, 1, 1}), true, "wrong type"},
      {"data type 257", v3d_header(false, 257, {1, 1, 1}), false, "wrong type"},
      {"negative size", v3d_header(false, 1, {1, -1, 1}), false, "wrong size"},
      {"size of 2^31", v3d_header(false, 1, {INT32_MIN, 1, 1}), false, "wrong size"},
      {"above 2^36 bytes", v3d_header(false, 2, {65536, 65536, 9}), false, "image too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = mem_stream(c.file);
    try {
      // The header is checked while the loader is made, so these cases never load a voxel.
      tulk::make_cube_loader_v3d(*sb, c.packed);
      // Reached when nothing was thrown; without it, an accepted header would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // 65536 * 65536 * 8 voxels of two bytes are exactly 2^36 bytes, the largest size accepted; nine
  // slices were refused above. No body follows the header, so making the loader must not need one.
  auto sb = mem_stream(v3d_header(false, 2, {65536, 65536, 8}));
  auto loader = tulk::make_cube_loader_v3d(*sb, false);
  EXPECT_EQ(loader->type(), cube_type::u16);
  EXPECT_EQ(loader->sizes(), (std::array<std::int32_t, 3>{65536, 65536, 8}));
}

}  // namespace
