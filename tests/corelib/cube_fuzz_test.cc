// Bounded fuzzing of everything the image side reads from outside: catalogs,
// URL patterns, NRRD files and V3D files (headers and bodies). Every input
// must end in success or in one of the documented errors; the sanitizer
// builds catch everything else. TULK_CUBE_FUZZ sets the number of inputs per
// target (a few thousand by default, so the suite stays quick; the long runs
// use 100000 under ASan and UBSan).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "corelib/cube-loader.hh"
#include "corelib/cube.hh"
#include "cube-testing.hh"

namespace {

using namespace cube_testing;
using tulk::cube_type;

// Every target loops this many times over inputs drawn from generators with fixed seeds, so a
// failure comes back on the next run and a larger number extends the same sequence. The loops
// differ in how they build an input, but all sort the outcome the same way: normal return counts
// as accepted, a documented exception as refused after its text is checked, and anything else
// leaves the test as a failure. A value that does not start with a number reads as 0, and then the
// loops do nothing.
std::size_t iterations() {
  const char* v = std::getenv("TULK_CUBE_FUZZ");
  return v ? std::strtoull(v, nullptr, 10) : 3000;
}

// Standard error goes to /dev/null while the V3D decoder reports failures.
class quiet_stderr {
 public:
  // A duplicate of descriptor 2 is kept so that the destructor can put the same target back. The
  // redirection works on the descriptor, so it covers writes that bypass std::cerr too.
  quiet_stderr() : _saved(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  // Runs on the early return of a failed ASSERT as well, so later tests get their standard error
  // back.
  ~quiet_stderr() {
    ::dup2(_saved, 2);
    ::close(_saved);
  }
  // A copy would restore and close the same saved descriptor a second time.
  quiet_stderr(const quiet_stderr&) = delete;
  quiet_stderr& operator=(const quiet_stderr&) = delete;

 private:
  int _saved;
};

// Byte-level mutations with a dictionary of tokens that matter to the
// format.
class Mutator {
 public:
  // The token list must not be empty, because mutate() indexes it without a check.
  Mutator(std::uint64_t seed, std::vector<std::string> tokens) : _gen(seed), _tokens(std::move(tokens)) {}

  // A number from 0 to n - 1, or 0 when n is 0; without that case n - 1 would wrap to the largest
  // size.
  std::size_t below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(_gen) : 0; }

  // Applies one to four edits in a row, each on the result of the one before. The string may
  // become empty on the way, so the edits that change a byte in place check for that.
  std::string mutate(std::string s) {
    for (std::size_t k = 1 + below(4); k > 0; k--) {
      // May equal the size, which is a valid position for insert and erase: insertion then
      // appends, and erasing removes nothing.
      std::size_t at = below(s.size() + 1);
      switch (below(7)) {
        case 0:
          // Flips a single bit, which stays close to the old byte; the default case replaces the
          // whole byte.
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1 << below(8));
          break;
        case 1: s.insert(at, 1, static_cast<char>(below(256))); break;
        case 2: s.erase(at, below(16)); break;
        case 3: s.insert(at, _tokens[below(_tokens.size())]); break;
        // The new length is at most the old one, so this only truncates.
        case 4: s.resize(below(s.size() + 1)); break;
        case 5: {
          std::size_t from = below(s.size() + 1);
          // Repeats up to 31 bytes of the input elsewhere in it, which gives duplicate keys and
          // lines. substr() makes a copy first, so the insertion does not disturb its own source.
          s.insert(at, s.substr(from, below(32)));
          break;
        }
        default:
          if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
      }
    }
    return s;
  }

 private:
  // Shared by all draws, so adding or removing one call of below() changes every later input of
  // that test.
  std::mt19937_64 _gen;
  std::vector<std::string> _tokens;
};

// How many inputs of a target were accepted and refused, printed at its end.
struct tally {
  // The counts are not checked. They show whether enough inputs still get past the first checks to
  // exercise the code behind them.
  const char* target;
  std::size_t accepted = 0, refused = 0;
  ~tally() { std::printf("%s: %zu accepted, %zu refused\n", target, accepted, refused); }
};

// Compares whole texts; messages that quote their input need a prefix test instead.
bool one_of(const std::string& s, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (s == t) return true;
  return false;
}

// "line N" + ": " or "line: N: " + a known text.
bool catalog_message(const std::string& m) {
  // The file type message quotes the location, so only its start is fixed. Neither of these two
  // carries a line number.
  if (m.starts_with("Cannot handle file type: ") || m == "error while reading catalog file.") return true;
  bool header = m.starts_with("line: ");
  // The index of the first digit. For "line: 12: size not set" it is 6, the digits end at 8, and
  // the text to check starts at 10.
  std::size_t i = header ? 6 : m.starts_with("line ") ? 5 : std::string::npos;
  if (i == std::string::npos) return false;
  std::size_t digits = i;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9') i++;
  // Refuses a message without digits or without ": " straight after them.
  if (i == digits || m.compare(i, 2, ": ") != 0) return false;
  std::string rest = m.substr(i + 2);
  // The form with the colon after "line" belongs to these three texts only, so a mixed-up form
  // fails the test.
  if (header) return one_of(rest, {"size not set", "cubesize not set", "color not set"});
  for (const char* p : {"no closing ']': ", "empty name: ", "missing '=': ", "empty key: "})
    if (rest.starts_with(p)) return true;
  return one_of(rest, {"not in a section", "contradicting key", "incomplete section", "failed to parse volume size",
                       "failed to parse cube size", "failed to parse direction", "failed to parse origin",
                       "failed to parse range", "failed to parse color", "cubesize not applicable", "unknown key",
                       "value not in range [0, 1]"});
}

TEST(CubeFuzz, Catalogs) {
  // The seeds hold all three kinds of section, and the second mixes CR LF with LF and upper with
  // lower case, so that single edits land near accepted input.
  const std::vector<std::string> seeds = {
      "# x\n[CH00_WEBM]\norigin=1 2 3\ndirection=1 0 0 0 1 0 0 0 1\npattern=webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\n"
      "size=1000 800 300\ncubesize=256 256 128\nrange=0 4095\n[CH00_MIP]\nlocation=mip.nrrd\nsize=10 8 1\n",
      "[m]\nmesh=http://h/m.obj\ncolor=0.5 0 1 1\norigin=0 0 0\r\n[v]\r\nLOCATION=a.V3DPBD\r\nsize=1 1 1\r\n",
  };
  Mutator mut(1, {"\n", "[", "]", "=", "\r\n", "#", "size=", "cubesize=", "pattern=", "location=", "mesh=",
                  "color=", "origin=", "direction=", "range=", ".webm", ".obj", "://", "-1", "1e999", "nan", " "});
  tally t{"catalogs"};
  for (std::size_t n = 0; n < iterations(); n++) {
    const std::string text = mut.mutate(seeds[n % seeds.size()]);
    // The vectors start with different sizes, one and two, so the checks after a refusal can tell
    // them apart.
    std::vector<tulk::cube_info> cubes(1);
    std::vector<tulk::mesh_info> meshes(2);
    std::istringstream in(text);
    try {
      tulk::parse_catalog(in, cubes, meshes, "https://h:1/api/data/r/");
      // Accepted directions may be singular or hold extreme numbers, and the inverse has to cope
      // with them. The loop starts at 1 to skip the record that was there before.
      for (std::size_t i = 1; i < cubes.size(); i++) cubes[i].xform.update_direction_inv();
      t.accepted++;
    } catch (const std::runtime_error& e) {
      t.refused++;
      ASSERT_TRUE(catalog_message(e.what())) << e.what() << "\n" << text;
      ASSERT_EQ(cubes.size(), 1u);
      ASSERT_EQ(meshes.size(), 2u);
    }
  }
}

TEST(CubeFuzz, Patterns) {
  // The characters of the placeholder syntax appear twice, which makes them more likely in the
  // random patterns.
  const std::string alphabet = "<<>>$$%xyzuoXxd0123456789+-#. a/w*l";
  std::mt19937_64 gen(2);
  Mutator mut(3, {"<", ">", "$x", "$y", "$z", "<08u$z>", "+0x", "-0", "%", "4294967295", "<>"});
  tally t{"patterns"};
  for (std::size_t n = 0; n < iterations(); n++) {
    std::string p;
    // Odd rounds edit a structured pattern and so reach the deeper checks; even rounds build up to
    // 23 characters from the alphabet, including the empty pattern.
    if (n % 2) {
      p = mut.mutate("webm/z<08u$z>/y<#x$y+0x10>.x<o$x-011>.webm");
    } else {
      for (std::size_t k = gen() % 24; k > 0; k--) p += alphabet[gen() % alphabet.size()];
    }
    try {
      // The three positions are a random value, zero and the largest 32-bit value, so both ends of
      // the range are formatted.
      std::string out = tulk::pattern_subst(p, {static_cast<std::uint32_t>(gen()), 0, 0xffffffffu});
      // Bounds the growth by the pattern's length; an empty pattern must therefore give an empty
      // result.
      ASSERT_LE(out.size(), p.size() * 32);
      t.accepted++;
    } catch (const std::runtime_error& e) {
      t.refused++;
      const std::string m = e.what();
      ASSERT_TRUE(m.starts_with("empty delta: ") || m.starts_with("errno: ") ||
                  one_of(m, {"pattern too long", "no more '%'", "no substitute", "wrong conversion specifier",
                             "invalid selector", "invalid char", "expected '>'", "substitute text too long",
                             "no matching '>'"}))
          << m << " for " << p;
    }
  }
}

// Loads whatever the loader accepts into a block of its sizes; volumes the
// harness cannot afford are skipped after the header.
void load_small(tulk::cube_loader& loader) {
  auto s = loader.sizes();
  // The factors are widened to 64 bits before multiplying, since the product of three sizes can
  // exceed 32 bits.
  std::uint64_t bytes = std::uint64_t{tulk::cube_type_bytes(loader.type())} * static_cast<std::uint64_t>(s[0]) *
                        static_cast<std::uint64_t>(s[1]) * static_cast<std::uint64_t>(s[2]);
  // The limit is 16 MiB. A larger volume returns normally and is counted as accepted, although its
  // body is not read.
  if (bytes > (std::uint64_t{1} << 24)) return;
  tulk::cube c(loader.type(), {static_cast<std::uint32_t>(s[0]), static_cast<std::uint32_t>(s[1]),
                               static_cast<std::uint32_t>(s[2])});
  // The strides come from the block, so the loader writes rows and slices where the block expects
  // them.
  loader.load(c.data(), static_cast<std::int64_t>(c.ystride()), static_cast<std::int64_t>(c.zstride()));
}

TEST(CubeFuzz, NrrdHeadersAndBodies) {
  std::vector<std::string> seeds;
  for (bool gzip : {false, true}) {
    seeds.push_back(nrrd_bytes(random_volume(cube_type::u16, {5, 4, 3}, 7), gzip));
    seeds.push_back(nrrd_bytes(random_volume(cube_type::f64, {3, 2, 2}, 8), gzip));
  }
  // Written by hand for what the other seeds do not spell out: two dimensions and big endian. Its
  // 3 * 2 shorts need the 12 bytes of data.
  seeds.push_back("NRRD0004\ntype: short\ndimension: 2\nsizes: 3 2\nendian: big\n\n" + random_bytes(12, 9));
  Mutator mut(4, {"\n", "\n\n", "type: ", "uint8", "unsigned long long", "block", "encoding: ", "gzip", "raw",
                  "dimension: ", "1", "3", "4", "sizes: ", "2147483647", "4294967296", "-1", "endian: ", "big",
                  "little", "   ", "# c\n", "\x1f\x8b\x08"});
  const auto einval = std::make_error_code(std::errc::invalid_argument);
  tally t{"nrrd"};
  for (std::size_t n = 0; n < iterations(); n++) {
    const std::string file = mut.mutate(seeds[n % seeds.size()]);
    // The loader is given a reference to this buffer, so the buffer is declared first and goes
    // after it.
    auto sb = mem_stream(file);
    try {
      auto loader = tulk::make_cube_loader("f.nrrd", *sb);
      ASSERT_TRUE(loader->valid());
      load_small(*loader);
      t.accepted++;
    } catch (const std::system_error& e) {
      t.refused++;
      const std::string m = e.what();
      // An invalid_argument error must name a known header problem; any other system error must be
      // the stream error. The texts are compared by their start because what() of a system_error
      // also carries the text of the code.
      if (e.code() == einval) {
        ASSERT_TRUE(m.starts_with("no header") || m.starts_with("wrong header") || m.starts_with("no data") ||
                    m.starts_with("wrong type") || m.starts_with("wrong encoding") ||
                    m.starts_with("wrong dimension") || m.starts_with("wrong sizes") || m.starts_with("wrong endian") ||
                    m.starts_with("no dimension") || m.starts_with("no sizes") || m.starts_with("no type") ||
                    m.starts_with("image too large"))
            << m;
      } else {
        ASSERT_EQ(e.code(), std::make_error_code(std::io_errc::stream)) << m;
      }
    }
  }
}

// A packed body of random codes. When `exact`, every code is well formed,
// the first one gives a value, and `voxels` is what the body decodes to;
// otherwise payloads may be cut or padded and codes may be invalid.
std::string random_codes(Mutator& mut, bool sixteen, bool exact, std::size_t& voxels) {
  std::string body;
  voxels = 0;
  for (std::size_t k = mut.below(40); k > 0; k--) {
    auto code = static_cast<unsigned>(mut.below(256));
    // For 16 bits, the codes from 96 to 223 are kept out of exact bodies by turning them into 255,
    // a run of 33 values.
    if (exact && sixteen && code >= 96 && code < 224) code = 255;
    // The first code has to bring its own value, as there is none before it to build on, so it is
    // mapped to a literal or a run. With 16 bits, 70 becomes 70 % 32 = 6, which is 7 literal
    // values.
    if (exact && body.empty()) code = sixteen ? (code < 128 ? code % 32 : 224 + code % 32) : (code < 128 ? code % 33 : code);
    std::size_t payload, produced;
    if (!sixteen) {
      // Codes up to 32 are literals, those up to 127 pack 2 bits per value, and the rest repeat
      // one byte. So 3 gives 4 values from 4 bytes, 37 gives 5 values from 10 bits or 2 bytes, and
      // 130 gives 3 values from 1 byte.
      produced = code <= 32 ? code + 1 : code <= 127 ? code - 32 : code - 127;
      payload = code <= 32 ? code + 1 : code <= 127 ? (2 * (code - 32) + 7) / 8 : 1;
    } else {
      // The same three groups with other limits, 3 bits per packed value and two bytes per literal
      // or run: 36 gives 5 values from 15 bits or 2 bytes, and 225 gives 3 values from 2 bytes.
      // The sum is meaningful only for exact bodies, and the caller reads it only for those.
      produced = code <= 31 ? code + 1 : code <= 95 ? code - 31 : code - 222;
      payload = code <= 31 ? 2 * (code + 1) : code <= 95 ? (3 * (code - 31) + 7) / 8 : 2;
    }
    // About one payload in eight gets a length from 0 to one byte more than needed, so the codes
    // after it are read out of step.
    if (!exact && mut.below(8) == 0) payload = mut.below(payload + 2);
    body += static_cast<char>(code);
    body += random_bytes(payload, mut.below(1u << 30));
    voxels += produced;
  }
  return body;
}

TEST(CubeFuzz, V3dHeadersAndBodies) {
  // The tokens with NUL bytes are given a length, since a plain literal would end at the first
  // NUL.
  Mutator mut(5, {std::string("\0\0\0\x80", 4), std::string("\xff\xff\xff\xff", 4), std::string("\0\0\1\0", 4),
                  "L", "B", std::string(1, '\0'), std::string(1, '\x21'), std::string(1, '\xe0')});
  tally t{"v3d"};
  // The counts still appear, because the tally prints to standard output.
  quiet_stderr quiet;
  for (std::size_t n = 0; n < iterations(); n++) {
    // Two rounds in three are packed and every second one has 16-bit voxels; together they go
    // through all four combinations every six rounds.
    const bool packed = n % 3 != 0;
    const bool sixteen = n % 2 != 0;
    // Sizes of 0 are included on each axis. An exact packed body replaces these sizes below.
    std::array<std::int32_t, 3> sizes{static_cast<std::int32_t>(mut.below(9)), static_cast<std::int32_t>(mut.below(5)),
                                      static_cast<std::int32_t>(mut.below(4))};
    const bool exact = mut.below(2) == 0;
    std::size_t voxels = 0;
    std::string body = packed ? random_codes(mut, sixteen, exact, voxels) : random_bytes(mut.below(300), n);
    if (packed && exact) {
      // Rows of a few voxels, so runs cross rows and slices.
      std::size_t x = voxels, y = 1, z = 1;
      for (std::size_t f : {2, 3, 5})
        if (x % f == 0 && x > f) {
          // The test x > f leaves rows of at least two voxels after a division, and an empty body
          // keeps its row length of 0.
          x /= f;
          (y == 1 ? y : z) = f;
        }
      sizes = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
    } else if (exact) {
      // A raw body has to fill the volume: 8 by 4 by 3 voxels of 16 bits take 192 bytes. Bodies
      // that are not exact keep their random length.
      body = random_bytes(static_cast<std::size_t>(sizes[0] * sizes[1] * sizes[2]) * (sixteen ? 2 : 1), n);
    }
    std::string file = v3d_header(packed, sixteen ? 2 : 1, sizes) + body;
    // Edits a quarter of the exact files and half of the others. The exact ones left alone get
    // past the header and into the decoder.
    if (mut.below(exact ? 4 : 2) == 0) file = mut.mutate(file);
    auto sb = mem_stream(file);
    try {
      auto loader = tulk::make_cube_loader(packed ? "f.v3dpbd" : "f.v3draw", *sb);
      load_small(*loader);
      t.accepted++;
    } catch (const std::logic_error& e) {
      t.refused++;
      ASSERT_STREQ(e.what(), "failed to extract");
    } catch (const std::runtime_error& e) {
      t.refused++;
      ASSERT_TRUE(one_of(e.what(), {"failed to read file header", "wrong file header", "wrong type", "wrong size",
                                    "image too large", "failed to seek", "failed to read stride", "more to read",
                                    "raw size not correct", "premature eof"}))
          << e.what();
    }
  }
}

}  // namespace
