// ShotImage: a read-back frame as Cairo sees it (its bytes, no copy) and
// its writing as an 8-bit RGB PNG, top row first. Each 10-bit channel
// keeps its top 8 bits, as Cairo's own conversion does.
//
//   ShotImage image(std::move(shot));
//   cairo_t* cr = cairo_create(image.surface());  ... draw ...
//   std::string error = image.write_png("a.png");  // empty on success
//
// Owns the Surface; pixbuf() gives a new pixbuf the caller owns. Any one
// thread at a time. Errors: write_png returns the image library's message.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

#include "show/surface.hh"

namespace tulk::show {

class ShotImage {
 public:
  explicit ShotImage(Surface shot);
  cairo_surface_t* surface() const noexcept { return _image.get(); }
  int width() const noexcept { return _shot.width; }
  int height() const noexcept { return _shot.height; }
  std::string write_png(const char* file) const;

  struct PixbufFree {
    void operator()(GdkPixbuf* p) const noexcept { g_object_unref(p); }
  };
  using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufFree>;
  // The picture as drawn so far, 8-bit RGB, upright; null when out of
  // memory.
  Pixbuf pixbuf() const;

 private:
  struct Free {
    void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
  };
  Surface _shot;
  std::unique_ptr<cairo_surface_t, Free> _image;
};

}  // namespace tulk::show
