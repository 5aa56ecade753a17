// The viewer's catalog reading in-process: the base of relative
// locations, the first channel shown, the default ranges and the
// brightness of voxel values under the contrast fractions.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "show/image-catalog.hh"

namespace {

using namespace tulk::show;

// Below /api/catalog/ the first path part is kept and whatever follows is dropped, so both p1/cat
// and p1/x/y give /api/data/p1/. With nothing after p1/, or with another path or a plain file
// name, the location comes back unchanged.
TEST(ImageCatalog, RelativeLocationsOfAServerCatalogPointAtItsData) {
  const struct {
    const char* url;
    const char* base;
  } cases[] = {
      {"https://h:8443/api/catalog/p1/cat", "https://h:8443/api/data/p1/"},
      {"https://h:8443/api/catalog/p1/x/y", "https://h:8443/api/data/p1/"},
      {"https://h:8443/api/catalog/p1/", "https://h:8443/api/catalog/p1/"},
      {"https://h:8443/other/cat.ini", "https://h:8443/other/cat.ini"},
      {"/data/img/cat.ini", "/data/img/cat.ini"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_base(c.url), c.base) << c.url;
  // Checks that read_catalog itself applies that base to a relative location, not only the helper
  // function.
  std::istringstream in("[a]\nlocation=v.nrrd\nsize=4 4 4\n");
  const auto channels = read_catalog(in, "https://h:8443/api/catalog/p1/cat");
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].location, "https://h:8443/api/data/p1/v.nrrd");
}

TEST(ImageCatalog, TheFirstTiledChannelIsShownElseTheFirstWhole) {
  const std::string whole = "[w%]\nlocation=w.nrrd\nsize=8 8 8\n";
  const std::string tiled = "[t%]\npattern=t<u$x>_<u$y>_<u$z>.nrrd\nsize=8 8 8\ncubesize=4 4 4\n";
  // Puts a digit in place of the '%' so that sections joined into one catalog have different
  // names. The template is taken by value and can be used again.
  const auto named = [](std::string s, char c) { return s.replace(s.find('%'), 1, 1, c); };
  const struct {
    std::string text;
    // Channels count from 1, and 0 means the catalog has none. A mesh section takes no number: the
    // channel after it is still 1.
    std::uint32_t chan;
  } cases[] = {
      {"", 0},
      {named(whole, '1'), 1},
      {named(whole, '1') + named(whole, '2'), 1},
      {named(whole, '1') + named(tiled, '2'), 2},
      {named(tiled, '1') + named(whole, '2') + named(tiled, '3'), 1},
      {"[m]\nmesh=m.obj\ncolor=0 0 0 1\n" + named(whole, '1'), 1},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(first_channel(read_catalog(in, "/x/cat.ini")), c.chan) << c.text;
  }
}

TEST(ImageCatalog, ASingularDirectionIsRefusedAndSizesFollowTheDirection) {
  // The third direction vector is all zeros, so the matrix cannot be inverted and the catalog is
  // refused as it is read.
  std::istringstream flat("[a]\nlocation=v.nrrd\nsize=4 4 4\ndirection=1 0 0 0 1 0 0 0 0\n");
  try {
    read_catalog(flat, "/x/cat.ini");
    // Without this line a catalog that was wrongly accepted would let the test pass.
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no inverse");
  }
  // The resolution is the length of each group of three numbers: (0, 3, 4) gives 5, (2, 0, 0)
  // gives 2 and (0, 0, 0.5) gives 0.5. Taken by columns the first would be 2, so the test also
  // fixes which way the matrix is read.
  std::istringstream scaled("[a]\nlocation=v.nrrd\nsize=4 4 4\ndirection=0 3 4 2 0 0 0 0 0.5\n");
  const auto channels = read_catalog(scaled, "/x/cat.ini");
  EXPECT_DOUBLE_EQ(channels[0].xform.resolution[0], 5);
  EXPECT_DOUBLE_EQ(channels[0].xform.resolution[1], 2);
  EXPECT_DOUBLE_EQ(channels[0].xform.resolution[2], 0.5);
}

// A range of {0, 0} counts as not set and becomes 0 to 1 for all three voxel types listed,
// whatever their width; a range that is set passes through unchanged.
TEST(ImageCatalog, AChannelWithoutRangeTakesItsVoxelTypes) {
  using tulk::cube_type;
  EXPECT_EQ(channel_range({0, 0}, cube_type::u8), (std::array<double, 2>{0, 1}));
  EXPECT_EQ(channel_range({0, 0}, cube_type::u16), (std::array<double, 2>{0, 1}));
  EXPECT_EQ(channel_range({0, 0}, cube_type::f32), (std::array<double, 2>{0, 1}));
  EXPECT_EQ(channel_range({0.1, 0.5}, cube_type::u8), (std::array<double, 2>{0.1, 0.5}));
}

TEST(ImageCatalog, BrightnessUnderTheContrastFractions) {
  const struct {
    const char* what;
    // The fractions choose the part of the range that is spread over 0 to 1: with 0.2 and 0.6, a
    // value of 0.4 gives (0.4 - 0.2) / (0.6 - 0.2) = 0.5. Equal fractions make a step that is 0.5
    // exactly at the step. Reversed ones make a step at the first fraction, which already gives 1
    // there.
    std::array<double, 2> range, fractions;
    double value, expected;
  } cases[] = {
      {"full range, bottom", {0, 1}, {0, 1}, 0.0, 0.0},
      {"full range, middle", {0, 1}, {0, 1}, 0.25, 0.25},
      {"full range, top", {0, 1}, {0, 1}, 1.0, 1.0},
      {"narrowed, below", {0, 1}, {0.2, 0.6}, 0.1, 0.0},
      {"narrowed, ramp", {0, 1}, {0.2, 0.6}, 0.4, 0.5},
      {"narrowed, above", {0, 1}, {0.2, 0.6}, 0.7, 1.0},
      {"catalog range", {0.5, 1}, {0, 1}, 0.75, 0.5},
      {"equal, below", {0, 1}, {0.5, 0.5}, 0.4, 0.0},
      {"equal, at", {0, 1}, {0.5, 0.5}, 0.5, 0.5},
      {"equal, above", {0, 1}, {0.5, 0.5}, 0.6, 1.0},
      {"reversed, below the lower", {0, 1}, {0.6, 0.2}, 0.5, 0.0},
      {"reversed, at the lower", {0, 1}, {0.6, 0.2}, 0.6, 1.0},
      {"reversed, above the lower", {0, 1}, {0.6, 0.2}, 0.9, 1.0},
  };
  // Compared with a tolerance because fractions such as 0.2 and 0.6 have no exact binary form.
  for (const auto& c : cases) EXPECT_NEAR(brightness(c.value, c.range, c.fractions), c.expected, 1e-9) << c.what;
}

}  // namespace
