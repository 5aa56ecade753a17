/*
 * Checks the exact text that the catalog writer produces and the strings that the network helpers
 * build. One geometry is built per channel count, rendered through a string stream by `text`, and
 * compared whole, by line count or by fragment, so a changed line order or number format fails
 * here. The last test needs none of that and calls the URL, authorization and quoting helpers
 * directly.
 */
#include "convert/catalog.hh"
#include "convert/nethelper.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace tulk::convert {
namespace {

catalog_geometry example(std::uint16_t spp) {
  catalog_geometry g;
  g.spp = spp;
  g.nx = 1000, g.ny = 800, g.nz = 300;
  g.cx = 256, g.cy = 256, g.cz = 128;
  g.dsx = 4, g.dsy = 4, g.dsz = 2;
  g.dnx = 250, g.dny = 200, g.dnz = 150;
  g.resolution = {0.25, 0.25, 1};
  // The expected ranges are 1.5 times this fraction: 45000 / 65535 prints as 0.686656.
  g.max_fraction = 30000.0 / 65535;
  return g;
}

std::string text(const catalog_geometry& g) {
  std::ostringstream o;
  write_catalog(o, g);
  return o.str();
}

TEST(Catalog, OneChannel) {
  EXPECT_EQ(text(example(1)),
            "[CH00_MIP]\nlocation=ch00-mip.webm\norigin=0 0 0\ndirection=1 0 0 0 1 0 0 0 2\nsize=250 200 150\n"
            "range=0 0.686656\n"
            "[CH00_AVG]\nlocation=ch00-avg.webm\norigin=0 0 0\ndirection=1 0 0 0 1 0 0 0 2\nsize=250 200 150\n"
            "range=0 1.5\n"
            "[CH00_WEBM]\npattern=ch00webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\nsize=1000 800 300\n"
            "cubesize=256 256 128\norigin=0 0 0\ndirection=0.25 0 0 0 0.25 0 0 0 1\nrange=0 0.686656\n");
}

TEST(Catalog, ChannelsInOrderAndNoneForZero) {
  const std::string two = text(example(2));
  // A channel takes 6 lines for MIP, 6 for AVG and 7 for WEBM, so two channels give 2 * 19 = 38.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 38);
  EXPECT_NE(two.find("\n[CH01_MIP]\nlocation=ch01-mip.webm\n"), std::string::npos);
  EXPECT_NE(two.find("pattern=ch01webm/"), std::string::npos);
  EXPECT_EQ(text(example(0)), "");
}

TEST(Catalog, NumbersAsPercentG) {
  auto g = example(1);
  g.resolution = {0.000015, 1500, 1000000};
  g.dsx = g.dsy = g.dsz = 1;
  g.max_fraction = 1;
  const std::string t = text(g);
  EXPECT_NE(t.find("direction=1.5e-05 0 0 0 1500 0 0 0 1e+06\n"), std::string::npos);
  EXPECT_NE(t.find("range=0 1.5\n[CH00_AVG]"), std::string::npos);
}

TEST(NetText, TargetsAuthAndQuotes) {
  EXPECT_EQ(api_target("", {"catalog", "r 1", "p/w%"}), "/api/catalog/r%201/p%2Fw%25");
  EXPECT_EQ(api_target("/x/api/", {"data", "r/1", "ch00webm/z00000000/y00000000.x00000000.webm"}, true),
            "/x/api/data/r%2F1/ch00webm/z00000000/y00000000.x00000000.webm");
  EXPECT_EQ(basic_auth("r1", "secret"), "Basic cjE6c2VjcmV0");
  // The literal is split because `\x01c` would be read as one longer hex escape.
  EXPECT_EQ(quote_body("a\nb\x01" "c"), "a b c");
  EXPECT_EQ(quote_body(std::string(300, 'y')).size(), 200u);
}

}  // namespace
}  // namespace tulk::convert
