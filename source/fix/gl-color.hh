// 24-bit colours (red << 16 | green << 8 | blue) and their float form, as
// the canvas's draw caches and shaders exchange them. Pure functions.
//
// vec2color rounds each component (c * 255 + 0.5, truncated) and does not
// clamp: a component above 1 spills into the next byte.
#pragma once

#include "corelib/vec3.hh"

namespace tulk::gl {

inline vec3<float> color2vec(unsigned c) {
  return {static_cast<float>((c >> 16) & 255) / 255, static_cast<float>((c >> 8) & 255) / 255,
          static_cast<float>(c & 255) / 255};
}

inline unsigned vec2color(const vec3<float>& v) {
  auto channel = [](float x) { return static_cast<unsigned>(static_cast<int>(x * 255 + 0.5f)); };
  return (channel(v.x) << 16) | (channel(v.y) << 8) | channel(v.z);
}

}  // namespace tulk::gl
