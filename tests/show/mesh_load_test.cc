// Reading OBJ meshes: the accepted forms, normals and their packing, and a
// table of refused files with their exact messages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "corelib/model.hh"
#include "show/mesh-load.hh"
#include "testutil/temp-dir.hh"

namespace {

using tulk::show::load_mesh;
using tulk::show::pack_normal;

// Checks the mesh loader from outside: each test writes OBJ text to a new file through the
// fixture, hands the path to load_mesh, and compares the returned vertex and index lists or the
// exact exception message. Normal packing is also checked directly through pack_normal, which
// tells a packing error from a reading error. gtest builds a new fixture for each test, so the
// file counter starts again at 0 and no test depends on another.
class MeshLoad : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& text) {
    const auto p = tmp / ("m" + std::to_string(n++) + ".obj");
    // Binary mode keeps CR LF and zero bytes as the cases wrote them. The unnamed stream closes at
    // the end of this statement, so the text is written out before load_mesh opens the path.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  tulk_test::TempDir tmp;
  int n = 0;
};

// Three corners and three normals along z, of lengths 1, 2 and 0.5, but no face: the tests append
// their own face or bad line.
constexpr const char* kTri = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nvn 0 0 2\nvn 0 0 0.5\n";

TEST_F(MeshLoad, FaceFormsGiveTheSameIndices) {
  for (const char* f : {"f 1 2 3\n", "f 1/1 2/2 3/3\n", "f 1//1 2//2 3//3\n", "f 1/1/1 2/2/2 3/3/3 \n"}) {
    // The lines ahead of the vertices must be skipped without shifting the numbering. Face
    // references start at 1, so 1 2 3 comes back as 0 1 2.
    const auto [v, i] = load_mesh(file(std::string("# a comment\no tri\ng g\ns off\nmtllib x.mtl\nusemtl m\n") + kTri + f));
    ASSERT_EQ(v.size(), 3u) << f;
    EXPECT_EQ(i, (std::vector<std::uint32_t>{0, 1, 2})) << f;
    EXPECT_EQ(v[1].pos[0], tulk::coord_code::enc(1.0));
    EXPECT_EQ(v[2].pos[1], tulk::coord_code::enc(1.0));
    for (const auto& vert : v) EXPECT_EQ(vert.norm, 511u) << f;  // (0, 0, 1) after normalising
  }
}

TEST_F(MeshLoad, NormalPacking) {
  EXPECT_EQ(pack_normal(0, 0, 0), 0u);
  EXPECT_EQ(pack_normal(1, 0, 0), 511u << 20);
  // Each part takes 10 bits, x from bit 20, y from bit 10, z from bit 0, signed and scaled by 511.
  // So -1 becomes -511, which in 10 bits is 1024 - 511 = 513 = 0x201.
  EXPECT_EQ(pack_normal(0, -1, 0), 0x201u << 10);
  EXPECT_EQ(pack_normal(0, 0, -1), 0x201u);
  const auto [v, i] = load_mesh(file("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 2 0 0\nvn 0 0 0\nvn 0 -3 0\nf 1 2 3\n"));
  EXPECT_EQ(v[0].norm, 511u << 20);
  EXPECT_EQ(v[1].norm, 0u);
  EXPECT_EQ(v[2].norm, 0x201u << 10);
}

TEST_F(MeshLoad, NanVertexDropsItsTriangles) {
  // The NaN vertex stays in the list, so the other indices keep their meaning; only face 1 2 4
  // goes. Its norm word is 1, not the 511 that its normal (0, 0, 1) would pack to.
  const auto [v, i] = load_mesh(file("v 0 0 0\nv 1 0 0\nv 0 1 0\nv nan 0 0\n"
                                     "vn 0 0 1\nvn 0 0 1\nvn 0 0 1\nvn 0 0 1\nf 1 2 4\nf 1 2 3\n"));
  EXPECT_EQ(i, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(v[3].norm, 1u);
}

TEST_F(MeshLoad, NoFacesNoNormalsNeeded) {
  const auto [v, i] = load_mesh(file("v 0 0 0\nv 1 0 0\n"));
  EXPECT_EQ(v.size(), 2u);
  EXPECT_TRUE(i.empty());
  EXPECT_EQ(v[0].norm, 0u);
  const auto [v2, i2] = load_mesh(file(""));
  EXPECT_TRUE(v2.empty());
}

TEST_F(MeshLoad, RefusedFiles) {
  struct Case {
    const char* name;
    // A std::string because the case of 100000 zero bytes would be empty as a C string.
    std::string text;
    const char* message;
  };
  const std::string tri = kTri;
  const Case cases[] = {
      {"texture line", tri + "vt 0 0\n", "Unknown line: "},
      {"line keyword", "l 1 2\n", "Unknown line: "},
      {"leading blank", " v 0 0 0\n", "Unknown line: "},
      {"four numbers", "v 0 0 0 1\n", "Wrong number of coords: "},
      {"blank after the third", "v 0 0 0 \n", "Wrong number of coords: "},
      {"CR LF", "v 0 0 0\r\nv 1 0 0\r\n", "Wrong number of coords: "},
      {"two numbers", "v 0 0\n", "Wrong number of coords: "},
      {"two numbers and a blank", "v 0 0 \n", "Wrong number of coords: "},
      {"normal with four", "vn 0 0 1 1\n", "Wrong number of coords: "},
      {"four corners", tri + "v 1 1 0\nvn 0 0 1\nf 1 2 3 4\n", "Wrong number of coords: "},
      {"two corners", tri + "f 1 2\n", "Wrong number of coords: "},
      {"not a number", "v 0 x 0\n", "failed to parse double"},
      {"glued values", "v 0,0 0\n", "failed to parse double"},
      {"out of range", "v 1e999 0 0\n", "failed to parse double"},
      {"reference not a number", tri + "f 1 a 3\n", "failed to parse uint"},
      {"reference too big", tri + "f 1 2 99999999999999999999\n", "failed to parse uint"},
      {"reference zero", tri + "f 0 1 2\n", "Invalid vertex reference: "},
      {"reference beyond", tri + "f 1 2 4\n", "Invalid vertex reference: "},
      {"reference negative", tri + "f -1 -2 -3\n", "Invalid vertex reference: "},
      {"missing normal", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1 2 3\n", "Missing normal: "},
      {"line without end", tri + "# " + std::string(70000, 'x') + "\n", "Failed to read line"},
      {"no text", std::string(100000, '\0'), "Failed to read line"},
  };
  for (const Case& c : cases) {
    try {
      load_mesh(file(c.text));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  // A device without end fails as soon as a line is too long; a folder
  // opens but cannot be read.
  for (const std::filesystem::path& p : {std::filesystem::path("/dev/zero"), tmp.path()}) {
    try {
      load_mesh(p);
      ADD_FAILURE() << p << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Failed to read line") << p;
    }
  }
  try {
    load_mesh(tmp / "missing.obj");
    ADD_FAILURE() << "missing file accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to open");
  }
}

}  // namespace
