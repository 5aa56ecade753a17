// The canvas's colour table: the 16 terminal colours as RGB floats, read by
// index wherever the canvas paints (background 0, red 9, yellow 11, ...).
// Constant data.
#pragma once

#include <array>

namespace tulk::fix {

using canvas_color = std::array<float, 3>;

inline constexpr std::array<canvas_color, 16> colors{{
    {0, 0, 0},
    {0.804f, 0, 0},
    {0, 0.804f, 0},
    {0.804f, 0.804f, 0},
    {0, 0, 0.933f},
    {0.804f, 0, 0.804f},
    {0, 0.804f, 0.804f},
    {0.898f, 0.898f, 0.898f},
    {0.498f, 0.498f, 0.498f},
    {1, 0, 0},
    {0, 1, 0},
    {1, 1, 0},
    {0.361f, 0.361f, 1},
    {1, 0, 1},
    {0, 1, 1},
    {1, 1, 1},
}};

}  // namespace tulk::fix
