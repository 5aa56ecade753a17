// The image export: one gzip NRRD file per saved view, its header as teem
// reads it (one magic line, the comment, type, sizes, the channel's space
// directions and no space origin), the image's voxels without the rows'
// padding and with zeros where a block leaves the image, written through a
// temporary beside the target, and the texts a failure shows.
#include "fix/image-export.hh"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;
using tulk::fix::image_file_name;
using tulk::fix::write_image;

// A u16 cube of 5 x 3 x 2 voxels (rows padded to 8 voxels), each voxel its
// own index plus 100; the padding holds 0xEEEE.
tulk::cube sample(std::array<std::uint32_t, 3> sizes = {5, 3, 2}) {
  tulk::cube c(tulk::cube_type::u16, sizes);
  std::memset(c.data(), 0xEE, c.zstride() * sizes[2]);
  tulk::cube_view<std::uint16_t> v(c);
  for (std::uint32_t z = 0; z < sizes[2]; ++z)
    for (std::uint32_t y = 0; y < sizes[1]; ++y)
      for (std::uint32_t x = 0; x < sizes[0]; ++x) v(x, y, z) = static_cast<std::uint16_t>(100 + x + 10 * y + 100 * z);
  return c;
}

tulk::cube_info info_of(std::array<std::uint32_t, 3> sizes) {
  tulk::cube_info i;
  i.sizes = sizes;
  i.xform.origin = {7, 8, 9};
  i.xform.direction = {0.5, 0, 0, 0, 0.25, 0, 0, 0, 2};
  return i;
}

struct nrrd_file {
  std::vector<std::string> header;
  std::vector<std::uint16_t> voxels;
};

nrrd_file read_nrrd(const fs::path& p) {
  const std::string all = tulk_test::read_file(p);
  nrrd_file f;
  std::size_t at = 0;
  for (;;) {
    const auto nl = all.find('\n', at);
    if (nl == std::string::npos) break;
    std::string line = all.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) break;
    f.header.push_back(line);
  }
  std::string raw(1 << 20, '\0');
  z_stream zs{};
  inflateInit2(&zs, 15 + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(all.data() + at));
  zs.avail_in = static_cast<uInt>(all.size() - at);
  zs.next_out = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_out = static_cast<uInt>(raw.size());
  inflate(&zs, Z_FINISH);
  raw.resize(zs.total_out);
  inflateEnd(&zs);
  f.voxels.resize(raw.size() / 2);
  std::memcpy(f.voxels.data(), raw.data(), f.voxels.size() * 2);
  return f;
}

std::size_t count_lines(const std::vector<std::string>& h, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : h) n += l.starts_with(prefix);
  return n;
}

TEST(ImageExport, OneGzipNrrdOfTheImageVoxels) {
  tulk_test::TempDir dir;
  const auto path = dir / "image.nrrd";
  write_image(path.string(), sample(), info_of({5, 3, 2}));
  const auto f = read_nrrd(path);
  ASSERT_FALSE(f.header.empty());
  EXPECT_EQ(f.header[0], "NRRD0004");
  EXPECT_EQ(count_lines(f.header, "NRRD"), 1u);
  EXPECT_EQ(count_lines(f.header, "# Created by Tulk 1.1.0.11"), 1u);
  EXPECT_EQ(count_lines(f.header, "type: uint16"), 1u);
  EXPECT_EQ(count_lines(f.header, "encoding: gzip"), 1u);
  EXPECT_EQ(count_lines(f.header, "sizes: 5 3 2"), 1u);
  EXPECT_EQ(count_lines(f.header, "space directions: (0.5,0,0) (0,0.25,0) (0,0,2)"), 1u);
  EXPECT_EQ(count_lines(f.header, "space origin"), 0u);
  std::vector<std::uint16_t> want;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) want.push_back(static_cast<std::uint16_t>(100 + x + 10 * y + 100 * z));
  EXPECT_EQ(f.voxels, want);
  // Only the file itself is left: the temporary was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // teem reads it and finds the same voxels.
  if (const char* unu = "/usr/bin/teem-unu"; fs::exists(unu)) {
    const auto raw = dir / "raw.nrrd";
    const std::string cmd = std::string(unu) + " save -f nrrd -e raw -i " + path.string() + " -o " + raw.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = tulk_test::read_file(raw);
    ASSERT_GE(bytes.size(), want.size() * 2);
    std::vector<std::uint16_t> got(want.size());
    std::memcpy(got.data(), bytes.data() + bytes.size() - want.size() * 2, want.size() * 2);
    EXPECT_EQ(got, want);
  }
}

TEST(ImageExport, ABlockBeyondTheImageIsZeroThere) {
  // A 5 x 3 x 2 block from voxel (2, 1, 0) of a 6 x 3 x 1 image: only
  // x 2..5, y 1..2, z 0 lie inside (4 x 2 x 1 voxels).
  tulk_test::TempDir dir;
  const auto path = dir / "block.nrrd";
  write_image(path.string(), sample(), info_of({6, 3, 1}), {2, 1, 0});
  const auto f = read_nrrd(path);
  ASSERT_EQ(f.voxels.size(), 30u);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const bool inside = x < 4 && y < 2 && z < 1;
        EXPECT_EQ(f.voxels[static_cast<std::size_t>((z * 3 + y) * 5 + x)], inside ? 100 + x + 10 * y : 0)
            << x << "," << y << "," << z;
      }
  // A block inside the image is written as it is, without a copy.
  const auto c = sample();
  EXPECT_EQ(tulk::fix::inside_image(c, {5, 3, 2}, {0, 0, 0}).get(), c.get());
  EXPECT_NE(tulk::fix::inside_image(c, {5, 3, 2}, {0, 0, 1}).get(), c.get());
}

TEST(ImageExport, FailuresNameTheirCauseAndLeaveNoFile) {
  tulk_test::TempDir dir;
  struct row {
    const char* name;
    std::string path;
    tulk::cube c;
    std::string text;
  };
  const std::vector<row> rows = {
      {"a folder that does not exist", (dir / "none" / "x.nrrd").string(), sample(), "Cannot open file"},
      {"a folder in the way", (dir / "sub").string(), sample(), "Cannot open file"},
  };
  fs::create_directory(dir / "sub");
  for (const auto& r : rows) {
    std::string text;
    try {
      write_image(r.path, r.c, info_of(r.c.sizes()));
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    EXPECT_EQ(text, r.text) << r.name;
  }
  // No temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST(ImageExport, ANameWithoutSuffixGetsNrrd) {
  const std::pair<const char*, const char*> rows[] = {
      {"/tmp/a", "/tmp/a.nrrd"},           {"/tmp/a.nrrd", "/tmp/a.nrrd"}, {"/tmp/a.nhdr", "/tmp/a.nhdr"},
      {"/tmp/dir.d/a", "/tmp/dir.d/a.nrrd"}, {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(image_file_name(in), out) << in;
}

}  // namespace
