#include "show/shot-image.hh"

#include <gdk/gdk.h>

namespace tulk::show {
namespace {

struct GObjectFree {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};

}  // namespace

ShotImage::ShotImage(Surface shot)
    : _shot(std::move(shot)),
      _image(cairo_image_surface_create_for_data(_shot.data.get(), CAIRO_FORMAT_RGB30, _shot.width, _shot.height,
                                                 _shot.stride)) {}

std::string ShotImage::write_png(const char* file) const {
  cairo_surface_flush(_image.get());
  std::unique_ptr<GdkPixbuf, GObjectFree> rgb(gdk_pixbuf_get_from_surface(_image.get(), 0, 0, width(), height()));
  if (!rgb) return "failed to convert the image";
  // GL rows come bottom first.
  std::unique_ptr<GdkPixbuf, GObjectFree> upright(gdk_pixbuf_flip(rgb.get(), FALSE));
  if (!upright) return "failed to convert the image";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(upright.get(), file, "png", &error, nullptr)) {
    std::string message = error ? error->message : "failed to write the image";
    g_clear_error(&error);
    return message;
  }
  return {};
}

}  // namespace tulk::show
