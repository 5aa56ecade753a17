// The canvas's fixed drawing data: the static vertex array every fixed
// shape is drawn from by vertex range, and the colour table.
//
// Static geometry: 146 vertices of three floats (z always 0):
//   0-3     full-view quad (triangle strip)
//   6-9     cross mark (2 segments)
//   10-17   open cross mark (4 segments)
//   100-131 unit circle, vertex 100 + k at angle k pi / 16
//   140-141 pick ray, 142-145 selection rectangle (written at run time)
// All others are zero. Pure data; any thread.
#pragma once

#include <QColor>

#include <array>
#include <cstddef>

namespace tulk::proofread {

inline constexpr std::size_t static_vertex_count = 146;
inline constexpr int circle_first = 100, circle_count = 32;
inline constexpr int pick_ray_first = 140, rubber_band_first = 142;

using static_vertices = std::array<float, 3 * static_vertex_count>;
static_vertices make_static_vertices();

struct canvas_color {
  int index;
  unsigned char red, green, blue;
  const char* label;
  const char* description;
};

enum color_index : std::size_t {
  COLOR_CHANNEL1 = 0,
  COLOR_AXIS = 3,
  COLOR_WARNING = 4,
  COLOR_ATTENTION = 5,
  COLOR_COLOR0 = 6,
  COLOR_COUNT = 15,
};

extern const std::array<canvas_color, COLOR_COUNT> colorData;
std::array<QColor, COLOR_COUNT> make_colors();

}  // namespace tulk::proofread
