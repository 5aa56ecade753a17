// ShotImage: a read-back frame as Cairo sees it (its bytes, no copy) and
// its writing as an 8-bit RGB PNG, top row first.
//
//   ShotImage image(std::move(shot));
//   cairo_t* cr = cairo_create(image.surface());  ... draw ...
//   std::string error = image.write_png("a.png");  // empty on success
//
// Owns the Surface. Any one thread at a time. Errors: write_png returns
// the image library's message.
#pragma once

#include <cairo.h>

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

 private:
  struct Free {
    void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
  };
  Surface _shot;
  std::unique_ptr<cairo_surface_t, Free> _image;
};

}  // namespace tulk::show
