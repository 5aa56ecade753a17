// Image catalogs: every refusal with its exact text (and the caller's
// vectors unchanged), what good sections become, and location resolving.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/cube.hh"

namespace {

using tulk::cube_info;
using tulk::mesh_info;

// Nearly all tests here go through parse(), which runs the parser on catalog text held in memory
// and turns its outcome into a value: either an error text or the filled vectors. The refusal
// table checks the error and the untouched vectors, and the other tests check the records added.
// The failing stream is the exception, since it needs its own buffer and calls the parser
// directly. This base ends in a slash, so a relative location is expected to be appended to it
// whole.
const std::string kBase = "https://h:9443/api/data/repo/";

// Parses into vectors that already hold one record each.
struct parsed {
  // The parser appends, so a test finds the first record of its catalog at index 1, not 0.
  std::vector<cube_info> cubes{cube_info{}};
  std::vector<mesh_info> meshes{mesh_info{}};
  // Stays empty when the parser returns normally, so comparing it with "" is the check for
  // success.
  std::string error;
};

// The name "before" marks the records that were there first: a parser that cleared or rebuilt a
// vector would lose it even if the size came out right. Only std::runtime_error and what derives
// from it become an error text; another exception type leaves this function and fails the test.
parsed parse(const std::string& text, std::string_view base = kBase) {
  parsed p;
  p.cubes[0].name = "before";
  p.meshes[0].name = "before";
  std::istringstream in(text);
  try {
    tulk::parse_catalog(in, p.cubes, p.meshes, base);
  } catch (const std::runtime_error& e) {
    p.error = e.what();
  }
  return p;
}

// The message is compared as a whole, so a changed line number, space or quoted input fails the
// case.
struct refusal {
  const char* name;
  std::string catalog;
  std::string message;
};

TEST(Catalog, EveryRefusalNamesItsLineAndKeepsTheVectors) {
  const std::string cube = "[c]\nlocation=v.nrrd\nsize=1 2 3\n";
  const std::string tiles = "[t]\npattern=z<u$z>.webm\nsize=10 10 10\ncubesize=5 5 5\n";
  const std::string mesh = "[m]\nmesh=m.obj\ncolor=0 0 0 1\n";
  // Two forms of line number are expected. A bad line gives "line N:", while a missing size, cube
  // size or color gives "line: N:" with N the line of the section's header. In the case after two
  // good sections, 3 + 4 + 3 lines come before "[x]", hence 11.
  const std::vector<refusal> cases = {
      {"key before any section", "size=1 2 3\n", "line 1: not in a section"},
      {"no closing bracket", "[ch\n", "line 1: no closing ']': [ch"},
      {"empty name", "[]\n", "line 1: empty name: []"},
      {"no equals sign", "[s]\nsize 1 2 3\n", "line 2: missing '=': size 1 2 3"},
      {"empty key", "[s]\n=5\n", "line 2: empty key: =5"},
      {"two kinds", "[s]\nlocation=a.nrrd\nmesh=m.obj\n", "line 3: contradicting key"},
      {"two locations", "[s]\nlocation=a.nrrd\nlocation=b.nrrd\n", "line 3: contradicting key"},
      {"location of no cube format", "[ch]\nlocation=img.png\n", "Cannot handle file type: img.png"},
      {"gzip ending", "[ch]\nlocation=v.nrrd.gz\n", "Cannot handle file type: v.nrrd.gz"},
      {"pattern without dot", "[ch]\npattern=webm\n", "Cannot handle file type: webm"},
      {"mesh of another ending", "[ch]\nmesh=m.obj2\n", "Cannot handle file type: m.obj2"},
      {"section without kind", "[a]\nsize=1 2 3\n", "line 1: incomplete section"},
      {"later section without kind", cube + "\n# c\n[b]\n", "line 6: incomplete section"},
      {"no size", "[c]\nlocation=v.nrrd\n", "line: 1: size not set"},
      {"no cube size", "[ch]\npattern=p<u$x>.webm\nsize=10 10 10\n", "line: 1: cubesize not set"},
      {"cube size of a volume", "[ch]\nlocation=v.nrrd\ncubesize=1 1 1\n", "line 3: cubesize not applicable"},
      {"cube size not applicable before its value", "[ch]\nlocation=v.nrrd\ncubesize=x\n",
       "line 3: cubesize not applicable"},
      {"size of two numbers", "[c]\nlocation=v.nrrd\nsize=1 2\n", "line 3: failed to parse volume size"},
      {"negative size", "[c]\nlocation=v.nrrd\nsize=1 -2 3\n", "line 3: failed to parse volume size"},
      {"size above 32 bits", "[c]\nlocation=v.nrrd\nsize=1 2 4294967296\n", "line 3: failed to parse volume size"},
      {"bad cube size", tiles + "cubesize=5 5 q\n", "line 5: failed to parse cube size"},
      {"short direction", cube + "direction=1 0 0 0 1 0 0 0\n", "line 4: failed to parse direction"},
      {"bad origin", cube + "origin=1 x 2\n", "line 4: failed to parse origin"},
      {"bad range", cube + "range=5\n", "line 4: failed to parse range"},
      {"unknown cube key", cube + "colour=1\n", "line 4: unknown key"},
      {"spaces belong to the key", "[c]\nlocation=v.nrrd\nsize = 1 2 3\n", "line 3: unknown key"},
      {"the last bad line is named", cube + "origin=x\nrange=y\n", "line 5: failed to parse range"},
      {"mesh without color", "[m]\nmesh=m.obj\n", "line: 1: color not set"},
      {"short color", "[m]\nmesh=m.obj\ncolor=0 0 0\n", "line 3: failed to parse color"},
      {"color above 1", "[m]\nmesh=m.obj\ncolor=1.5 0 0 0\n", "line 3: value not in range [0, 1]"},
      {"color below 0", "[m]\nmesh=m.obj\ncolor=0 -0.1 0 0\n", "line 3: value not in range [0, 1]"},
      {"bad mesh direction", mesh + "direction=a\n", "line 4: failed to parse direction"},
      {"bad mesh origin", mesh + "origin=1 2\n", "line 4: failed to parse origin"},
      {"size is no mesh key", mesh + "size=1 2 3\n", "line 4: unknown key"},
      {"error after two good sections", cube + tiles + mesh + "[x]\nlocation=a.tif\n", "line: 11: size not set"},
      {"comments and CR LF count as lines", "# top\r\n\r\n[c]\r\nlocation=v.nrrd\r\nsize=1\r\n",
       "line 5: failed to parse volume size"},
      {"a leading blank makes another key", "[c]\n location=v.nrrd\n", "line 1: incomplete section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parsed p = parse(c.catalog);
    EXPECT_EQ(p.error, c.message);
    // A fatal check, because the names are read by index right after it.
    ASSERT_EQ(p.cubes.size(), 1u);
    ASSERT_EQ(p.meshes.size(), 1u);
    EXPECT_EQ(p.cubes[0].name, "before");
    EXPECT_EQ(p.meshes[0].name, "before");
  }
}

// A stream buffer that fails after its first line.
class failing_buf : public std::streambuf {
 public:
  // The get area covers the four characters of "[c]\n" without the closing NUL. Once they are
  // read, the stream has to call underflow().
  failing_buf() { setg(_text, _text, _text + 4); }

 protected:
  // Standard istream input functions catch an exception from the buffer and set badbit, so the
  // reader sees a bad stream and not this text.
  int_type underflow() override { throw std::runtime_error("disk gone"); }

 private:
  char _text[5] = "[c]\n";
};

// The header line arrives before the failure. If the failure were taken for the end of the input,
// the section would be refused as incomplete, which would blame the catalog for a read error.
TEST(Catalog, AFailingStreamIsAReadError) {
  failing_buf buf;
  std::istream in(&buf);
  std::vector<cube_info> cubes;
  std::vector<mesh_info> meshes;
  try {
    tulk::parse_catalog(in, cubes, meshes, kBase);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "error while reading catalog file.");
  }
}

// Covers what the format tolerates: keys and file endings in either case, keys ahead of the one
// that sets the kind, a repeated size, and text after the third number of a size.
TEST(Catalog, SectionsOfTheConversionTool) {
  const std::string text =
      "# written by the converter\n"
      "[CH00_WEBM]\n"
      "ORIGIN=1.5 2 3\n"
      "direction=0.5 0 0 0 0.5 0 0 0 2\n"
      "pattern=webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\n"
      "size=1000 800 300\n"
      "cubesize=256 256 128\n"
      "range=0 4095\n"
      "Size=7 7 7\n"
      "[CH00_MIP]\n"
      "location=mip.NRRD\n"
      "size=100 80 1 trailing text\n"
      "[cell]\n"
      "mesh=https://else.where/m.OBJ\n"
      "color=0.5 0 1 1\n"
      "origin=1 1 1\n";
  parsed p = parse(text);
  ASSERT_EQ(p.error, "");
  // The record from parse() plus the two image sections; the mesh section goes to the other
  // vector.
  ASSERT_EQ(p.cubes.size(), 3u);
  const cube_info& t = p.cubes[1];
  EXPECT_EQ(t.name, "CH00_WEBM");
  EXPECT_TRUE(t.is_pattern);
  EXPECT_EQ(t.location, kBase + "webm/z<08u$z>/y<08u$y>.x<08u$x>.webm");
  EXPECT_EQ(t.sizes, (std::array<std::uint32_t, 3>{1000, 800, 300}));  // the first size line wins
  EXPECT_EQ(t.cube_sizes, (std::array<std::uint32_t, 3>{256, 256, 128}));
  EXPECT_EQ(t.xform.origin, (std::array<double, 3>{1.5, 2, 3}));
  EXPECT_EQ(t.xform.direction, (std::array<double, 9>{0.5, 0, 0, 0, 0.5, 0, 0, 0, 2}));
  EXPECT_EQ(t.range, (std::array<double, 2>{0, 4095}));

  const cube_info& v = p.cubes[2];
  EXPECT_FALSE(v.is_pattern);
  EXPECT_EQ(v.location, kBase + "mip.NRRD");
  EXPECT_EQ(v.sizes, (std::array<std::uint32_t, 3>{100, 80, 1}));
  // This section gives no origin, direction or range, so these are the defaults: zero origin,
  // identity direction and an empty range.
  EXPECT_EQ(v.xform.origin, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(v.xform.direction, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(v.range, (std::array<double, 2>{0, 0}));

  ASSERT_EQ(p.meshes.size(), 2u);
  const mesh_info& m = p.meshes[1];
  EXPECT_EQ(m.name, "cell");
  // A value with its own scheme is kept as it is, even on another host.
  EXPECT_EQ(m.location, "https://else.where/m.OBJ");
  // Colors are scaled from [0, 1] to 0..255 and rounded, not cut: 0.5 * 255 = 127.5 becomes 128.
  EXPECT_EQ(m.color, (std::array<std::uint32_t, 4>{128, 0, 255, 255}));
  EXPECT_EQ(m.xform.origin, (std::array<double, 3>{1, 1, 1}));
}

TEST(Catalog, LocationsAndEndings) {
  struct row {
    std::string value, base, location;
  };
  // The base counts up to its last slash, so "b.catalog" is replaced by "a.hevc". A base without a
  // slash adds nothing, and a file URL ignores the base.
  const std::vector<row> cases = {
      {"v.webm", kBase, kBase + "v.webm"},
      {"x.tif", kBase, kBase + "x.tif"},
      {"d/e.TIFF", kBase, kBase + "d/e.TIFF"},
      {"file:///data/a.v3dpbd", kBase, "file:///data/a.v3dpbd"},
      {"a.hevc", "https://h/api/data/r/b.catalog", "https://h/api/data/r/a.hevc"},
      {"a.v3draw", "no-slash", "a.v3draw"},
      {".nrrd", "", ".nrrd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The size line is needed because a section without one is refused before its location can be
    // checked.
    parsed p = parse("[c]\nlocation=" + c.value + "\nsize=1 1 1\n", c.base);
    ASSERT_EQ(p.error, "");
    ASSERT_EQ(p.cubes.size(), 2u);
    EXPECT_EQ(p.cubes[1].location, c.location);
  }
}

}  // namespace
