// tulk-vivev --sample end to end: the real program against the real
// tulk-vovoro (loopback TLS, throwaway CA) serving raw NRRD cubes, its
// sample file read back by an independent decoder (sample_decode.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corelib/cube.hh"
#include "export/export-run.hh"
#include "vivev-run.hh"

namespace {

using export_testing::open_repo;
using server_testing::server_fixture;
using vivev_testing::run_vivev;
namespace fs = std::filesystem;

constexpr const char* kRootPw = "r00t-Secret";
constexpr const char* kAnnPw = "ann-Secret-42";
constexpr std::uint32_t kImage = 96, kCube = 32;

// Identity transform; the tiled channel is 3 x 3 x 3 raw NRRD cubes.
constexpr const char* kCatalog =
    "[ds]\nlocation=ds.nrrd\nsize=12 12 12\n"
    "[hd]\npattern=hd/z<u$z>/y<u$y>.x<u$x>.nrrd\nsize=96 96 96\ncubesize=32 32 32\n";

// The cube at (ox, oy, oz): value x + 2y + 300z of the whole image.
void write_cube(const fs::path& path, std::uint32_t ox, std::uint32_t oy, std::uint32_t oz) {
  std::vector<std::uint16_t> v(std::size_t{kCube} * kCube * kCube);
  std::size_t at = 0;
  for (std::uint32_t z = 0; z < kCube; ++z)
    for (std::uint32_t y = 0; y < kCube; ++y)
      for (std::uint32_t x = 0; x < kCube; ++x)
        v[at++] = static_cast<std::uint16_t>((ox + x) + 2 * (oy + y) + 300 * (oz + z));
  fs::create_directories(path.parent_path());
  std::ofstream os(path, std::ios::binary);
  tulk::nrrd_output out(os, false);
  out.finish_impl(v.data(), tulk::cube_type::u16, {kCube, kCube, kCube}, 2 * kCube, 2 * kCube * kCube, nullptr,
                  nullptr);
  ASSERT_TRUE(os.flush());
}

class VivevSampleServer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.write_tables({{"root", 0, kRootPw}, {"ann", 4, kAnnPw}}, {{"brain", 1}});
    const fs::path data = srv.conf / "DATA";
    tulk_test::write_file(data / "brain.catalog", kCatalog);
    for (std::uint32_t z = 0; z < kImage; z += kCube)
      for (std::uint32_t y = 0; y < kImage; y += kCube)
        for (std::uint32_t x = 0; x < kImage; x += kCube)
          write_cube(data / "brain" / "hd" / ("z" + std::to_string(z)) /
                         ("y" + std::to_string(y) + ".x" + std::to_string(x) + ".nrrd"),
                     x, y, z);
  }

  // Three lines of 200 points along x in the block at the image's origin:
  // two 2 units apart, one 20 units off.
  void start_with_lines() {
    srv.start();
    auto c = open_repo(srv.port, "root", kRootPw, "brain");
    for (double y : {40.0, 42.0, 62.0}) {
      tulk::delta<tulk::add_edge_> e;
      for (int i = 0; i < 200; ++i) {
        const double x = 28 + 32.0 * i / 199;
        e.nodes.push_back(tulk::node_attr({static_cast<std::int32_t>(x * 1024), static_cast<std::int32_t>(y * 1024),
                                           48 * 1024},
                                          0));
      }
      ASSERT_NE(c->commit(e).nid0, 0u);
    }
  }

  std::string locator() const { return "ann@127.0.0.1:" + std::to_string(srv.port) + "/brain"; }

  server_fixture srv;
};

TEST_F(VivevSampleServer, WritesLabelledPatchesThatAnIndependentReaderAccepts) {
  start_with_lines();
  tulk_test::TempDir out("vivev-sample");
  const fs::path file = out / "s.samp";
  // A read-only account may collect samples: nothing is committed.
  const auto r = run_vivev({"--sample", file.string(), locator()}, std::string(kAnnPw) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  const fs::path decoder = fs::path(TULK_VIVEV_TEST_DIR) / "sample_decode.py";
  const auto d = tulk_test::run_child("/usr/bin/python3", {decoder.string(), file.string(), "--ramp", "1", "2", "300"});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  // All three labels: background, two neurites near, one alone.
  EXPECT_NE(d.out.find(" -1:"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find(" 0:"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find(" 1:"), std::string::npos) << d.out;
}

TEST_F(VivevSampleServer, AnUnwritablePathFailsBeforeAnyConnection) {
  // A closed port: the run must not get as far as connecting, nor ask
  // for the password it is not given.
  tulk_test::TempDir out("vivev-sample");
  const auto r = run_vivev({"--sample", (out / "nodir" / "s.samp").string(), "ann@127.0.0.1:1/brain"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "fatal: failed to write\n");
  EXPECT_FALSE(fs::exists(out / "nodir"));
}

}  // namespace
