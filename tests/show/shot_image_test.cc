// A read-back frame's pixbuf and PNG: the same pixels as Cairo's own
// conversion of the 30-bit surface, flipped upright, for every 10-bit
// value and for what Cairo draws on the surface.
#include "show/shot-image.hh"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "testutil/temp-dir.hh"

namespace {

using tulk::show::ShotImage;
using tulk::show::Surface;

struct Unref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

// Bottom row first, as GL reads: each channel runs through all 1024
// values, the top two bits (GL's alpha) set, and rows differ.
Surface ramp(int w, int h) {
  Surface s = Surface::sized(w, h);
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      const auto v = static_cast<std::uint32_t>((x + 37 * row) % 1024);
      const std::uint32_t word = 3u << 30 | v << 20 | (1023 - v) << 10 | ((v * 7 + row) % 1024);
      std::memcpy(s.data.get() + static_cast<std::size_t>(row) * static_cast<std::size_t>(s.stride) + 4 * static_cast<std::size_t>(x), &word, 4);
    }
  return s;
}

// What Cairo and gdk-pixbuf make of the surface: the reference.
Pixbuf cairo_conversion(const ShotImage& image) {
  cairo_surface_flush(image.surface());
  Pixbuf rgb(gdk_pixbuf_get_from_surface(image.surface(), 0, 0, image.width(), image.height()));
  return rgb ? Pixbuf(gdk_pixbuf_flip(rgb.get(), FALSE)) : nullptr;
}

// Byte by byte over each row's pixels (row padding aside).
void expect_same_pixels(GdkPixbuf* got, GdkPixbuf* want) {
  ASSERT_TRUE(got && want);
  ASSERT_EQ(gdk_pixbuf_get_width(got), gdk_pixbuf_get_width(want));
  ASSERT_EQ(gdk_pixbuf_get_height(got), gdk_pixbuf_get_height(want));
  ASSERT_EQ(gdk_pixbuf_get_n_channels(got), 3);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(want), 3);
  const int w = gdk_pixbuf_get_width(got), h = gdk_pixbuf_get_height(got);
  int off = 0;
  for (int y = 0; y < h; ++y)
    off += std::memcmp(gdk_pixbuf_get_pixels(got) + y * gdk_pixbuf_get_rowstride(got),
                       gdk_pixbuf_get_pixels(want) + y * gdk_pixbuf_get_rowstride(want),
                       static_cast<std::size_t>(3 * w)) != 0;
  EXPECT_EQ(off, 0) << "rows that differ";
}

TEST(ShotImage, PixbufMatchesCairosConversionUpright) {
  // 1024 wide: every value in each row; 13 wide: pixbuf rows padded.
  for (const auto& [w, h] : {std::pair{1024, 5}, std::pair{13, 7}}) {
    const ShotImage image(ramp(w, h));
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    expect_same_pixels(image.pixbuf().get(), cairo_conversion(image).get());
  }
}

TEST(ShotImage, DrawnItemsAndWrittenPngKeepThePixels) {
  const ShotImage image(ramp(64, 48));
  {
    // Blended, antialiased edges: values an 8-bit frame never has.
    cairo_t* cr = cairo_create(image.surface());
    cairo_set_source_rgba(cr, 1, 0.3, 0.1, 0.6);
    cairo_arc(cr, 30.3, 20.7, 11.2, 0, 6.283);
    cairo_fill(cr);
    cairo_destroy(cr);
  }
  const Pixbuf want = cairo_conversion(image);
  expect_same_pixels(image.pixbuf().get(), want.get());
  tulk_test::TempDir dir("tulk-shot-image-test");
  const std::string png = (dir / "shot.png").string();
  ASSERT_EQ(image.write_png(png.c_str()), "");
  GError* error = nullptr;
  const Pixbuf read(gdk_pixbuf_new_from_file(png.c_str(), &error));
  ASSERT_TRUE(read) << (error ? error->message : "");
  EXPECT_FALSE(gdk_pixbuf_get_has_alpha(read.get()));
  expect_same_pixels(read.get(), want.get());
  // An unwritable place: the library's message.
  EXPECT_NE(image.write_png((dir / "no-such-folder" / "shot.png").string().c_str()), "");
}

}  // namespace
