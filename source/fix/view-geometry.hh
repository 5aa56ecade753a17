// The canvas's view geometry as plain functions of their arguments: the
// inset's side, the framebuffer and texture sizes, the zoom limits of a
// channel and their clamp, and the orthographic projection of a view.
//
// Sizes are in device pixels unless named logical; the device scale
// factor f is the canvas's device pixel ratio, the framebuffer scale s
// renders the views at 1/(s + 1) of the canvas resolution. Textures are
// allocated with room to spare, so a window dragged a little larger or
// smaller keeps them (textures_fit).
//
// Zoom is the half-width of a view in world units. Limits taken from a
// size or voxel size of 0, or from a non-finite one, are not used, so a
// bad catalog entry never makes a zoom zero, negative or non-finite.
// Pure functions: any thread, nothing thrown.
#pragma once

#include <array>

#include "corelib/cube.hh"
#include "fix/mat4.hh"

namespace tulk::fix {

// The inset's side in logical pixels for a canvas of w x h device pixels.
int inset_logical_size(int w, int h, double f) noexcept;

struct framebuffer_sizes {
  int width = 0, height = 0;  // of the views' framebuffers
  int inset = 0;              // side of the mixed view's inset
};
framebuffer_sizes framebuffer_size(int w, int h, double f, int s) noexcept;

// The texture extent allocated for a framebuffer extent n.
constexpr int texture_extent(int n) noexcept { return (n + 64) / 16 * 16; }
// Whether textures of extent tex still serve a framebuffer extent n.
constexpr bool texture_fits(int tex, int n) noexcept { return tex >= n && tex <= n + 128; }

struct zoom_limits {
  double min = 0, max = 0;  // 0: not known, not used
};
// The global view: at least +-20 voxels (the smallest voxel size), at most
// +-3 image extents (the largest).
zoom_limits global_zoom_limits(const cube_info& c) noexcept;
// The close-up view: the same minimum, at most +-9 cube extents.
zoom_limits closeup_zoom_limits(const cube_info& c) noexcept;
// A zoom above 3 x max becomes that; otherwise one below 20 x min becomes
// that; the result is positive and finite when either limit is known.
double clamp_zoom(double zoom, zoom_limits l) noexcept;

// mrTex: a point q relative to the view centre p (world) to the texture
// coordinates of a cube whose first voxel is k (voxels) in the channel's
// transform, t = (Dinv (q + p - o) - k) / size, size the texture's extent
// (its width the padded row length). Voxel corners fall on i / size.
mat4<float> texture_matrix(const affine_xform& xform, const std::array<double, 3>& size,
                           const std::array<double, 3>& p, const std::array<double, 3>& k) noexcept;

// The orthographic projection of a view of zoom z over a viewport of
// w x h, depth from near to far in front of the eye, and its inverse.
mat4<float> ortho_projection(double z, double w, double h, double near, double far) noexcept;
mat4<float> ortho_projection_inverse(const mat4<float>& proj, double z, double w, double h) noexcept;

}  // namespace tulk::fix
