#include "show/shot-image.hh"

#include <cstdint>
#include <cstring>

namespace tulk::show {

ShotImage::ShotImage(Surface shot)
    : _shot(std::move(shot)),
      _image(cairo_image_surface_create_for_data(_shot.data.get(), CAIRO_FORMAT_RGB30, _shot.width, _shot.height,
                                                 _shot.stride)) {}

ShotImage::Pixbuf ShotImage::pixbuf() const {
  cairo_surface_flush(_image.get());
  Pixbuf rgb(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width(), height()));
  if (!rgb) return rgb;
  // One pass from the packed words, flipping as it goes: GL rows come
  // bottom first. Converting through a Cairo copy and flipping that took
  // as long as compressing the PNG.
  guchar* const pixels = gdk_pixbuf_get_pixels(rgb.get());
  const auto out_stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgb.get()));
  const auto in_stride = static_cast<std::size_t>(_shot.stride);
  for (int y = 0; y < height(); ++y) {
    const unsigned char* in = _shot.data.get() + static_cast<std::size_t>(height() - 1 - y) * in_stride;
    guchar* out = pixels + static_cast<std::size_t>(y) * out_stride;
    for (int x = 0; x < width(); ++x, in += 4, out += 3) {
      std::uint32_t w;
      std::memcpy(&w, in, 4);
      out[0] = static_cast<guchar>(w >> 22);
      out[1] = static_cast<guchar>(w >> 12);
      out[2] = static_cast<guchar>(w >> 2);
    }
  }
  return rgb;
}

std::string ShotImage::write_png(const char* file) const {
  const Pixbuf rgb = pixbuf();
  if (!rgb) return "failed to convert the image";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(rgb.get(), file, "png", &error, nullptr)) {
    std::string message = error ? error->message : "failed to write the image";
    g_clear_error(&error);
    return message;
  }
  return {};
}

}  // namespace tulk::show
