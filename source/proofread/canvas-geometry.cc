/*
 * Fills the vertex array that the fixed shapes are drawn from and turns the colour table into
 * QColor values. The painting code relies on the vertex positions and on the colour indices, so
 * either can change only together with the draw calls that use them.
 */
#include "proofread/canvas-geometry.hh"

#include <cmath>
#include <numbers>

namespace tulk::proofread {

static_vertices make_static_vertices() {
  static_vertices v{};
  auto put = [&v](int i, float x, float y) {
    v[static_cast<std::size_t>(3 * i)] = x;
    v[static_cast<std::size_t>(3 * i + 1)] = y;
  };
  // Left pair, then right pair: the order a triangle strip needs to cover the whole view.
  put(0, -1, 1);
  put(1, -1, -1);
  put(2, 1, 1);
  put(3, 1, -1);
  put(6, -1, 0);
  put(7, 1, 0);
  put(8, 0, 1);
  put(9, 0, -1);
  // Each arm runs from the edge inwards to 0.4, which leaves the centre open.
  put(10, -1, 0);
  put(11, -0.4f, 0);
  put(12, 1, 0);
  put(13, 0.4f, 0);
  put(14, 0, -1);
  put(15, 0, -0.4f);
  put(16, 0, 1);
  put(17, 0, 0.4f);
  // 32 steps of pi / 16 make one full turn; k = 8 gives (0, 1). The first point is not repeated,
  // so a closed outline needs GL_LINE_LOOP.
  for (int k = 0; k < circle_count; ++k) {
    const double a = k * std::numbers::pi / 16;
    put(circle_first + k, static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }
  return v;
}

const std::array<canvas_color, COLOR_COUNT> colorData{{
    {0, 255, 255, 255, "Channel 1", "Channel 1"},
    {1, 0, 255, 0, "Channel 2", "Channel 2"},
    {2, 0, 0, 255, "Channel 3", "Channel 3"},
    {3, 40, 255, 255, "Axis", "Axis lines and labels"},
    {4, 255, 0, 0, "Warning", "Indication of loops or unfinished vertices"},
    {5, 255, 127, 0, "Attention", "Current and target position, tracing progress, and candidate path"},
    {6, 0, 127, 255, "Color0", "Type 0 (Undefined) or neuron number 0 (modulo 8)"},
    {7, 0, 0, 255, "Color1", "Type 1 (Soma) or neuron number 1 (modulo 8)"},
    {8, 0, 255, 0, "Color2", "Type 2 (Dendrite) or neuron number 2 (modulo 8)"},
    {9, 0, 0, 0, "Color3", "Type 3 (Apical Dendrite) or neuron number 3 (modulo 8)"},
    {10, 0, 255, 255, "Color4", "Type 4 (Axon) or neuron number 4 (modulo 8)"},
    {11, 127, 0, 255, "Color5", "Type 5 (Mark 1) or neuron number 5 (modulo 8)"},
    {12, 127, 127, 255, "Color6", "Type 6 (Mark 2) or neuron number 6 (modulo 8)"},
    {13, 255, 255, 127, "Color7", "Type 7 (Mark 3) or neuron number 7 (modulo 8)"},
    {14, 255, 127, 127, "ColorX", "Other types or not part of a neuron"},
}};

// Places each colour by its index field rather than by its row, so the indices must be distinct
// and below COLOR_COUNT.
std::array<QColor, COLOR_COUNT> make_colors() {
  std::array<QColor, COLOR_COUNT> colors;
  for (const canvas_color& c : colorData) colors[static_cast<std::size_t>(c.index)] = QColor(c.red, c.green, c.blue);
  return colors;
}

}  // namespace tulk::proofread
