/*
 * Reduces an image cube to a small cube of per-block maxima. block_maxima() turns away empty input
 * and picks the voxel type, then maxima() works in three passes along x, y and z, each reading
 * what the pass before it wrote. span() gives all three the same block-plus-margin range, so the
 * maxima taken axis by axis equal the maximum over the whole widened box.
 */
#include "show/volume-blocks.hh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace tulk::show {
namespace {

// The texels a block's maximum covers along one axis: the block and one
// texel on either side, within 0 .. n - 1.
struct Span {
  std::uint32_t first, end;  // end exclusive
};
// With edge 8 and n 20, block 0 covers texels 0 to 8, block 1 covers 7 to 16 and block 2 covers 15
// to 19.
Span span(std::uint32_t block, unsigned edge, std::uint32_t n) {
  const std::uint32_t a = block * edge;
  return {a == 0 ? 0 : a - 1, std::min<std::uint32_t>(n, a + edge + 1)};
}

// std::max keeps its first argument when the second is NaN, so an unconverted NaN would vanish
// from the maximum.
template <class T>
T widen(T v) {
  if constexpr (std::is_floating_point_v<T>)
    return std::isnan(v) ? std::numeric_limits<T>::infinity() : v;
  else
    return v;
}

template <class T>
cube maxima(const cube& c, unsigned edge) {
  // Taken from the stride, not from the width in w0, so that padding texels fall into blocks too.
  const std::uint32_t nx = static_cast<std::uint32_t>(c.ystride() / sizeof(T));
  const auto [w0, ny, nz] = c.sizes();
  (void)w0;
  // Rounded up to give a short last block its own voxel: 20 texels with edge 8 make (20 + 7) / 8 =
  // 3 blocks.
  const std::uint32_t bx = (nx + edge - 1) / edge, by = (ny + edge - 1) / edge, bz = (nz + edge - 1) / edge;
  const T lowest = std::numeric_limits<T>::lowest();

  // Separable: along x per row, then y per slice, then z.
  std::vector<T> rows(std::size_t{bx} * ny * nz);
  for (std::uint32_t z = 0; z < nz; ++z)
    for (std::uint32_t y = 0; y < ny; ++y) {
      const T* row = reinterpret_cast<const T*>(c.data() + z * c.zstride() + y * c.ystride());
      T* out = &rows[(std::size_t{z} * ny + y) * bx];
      for (std::uint32_t b = 0; b < bx; ++b) {
        const Span s = span(b, edge, nx);
        T m = lowest;
        for (std::uint32_t x = s.first; x < s.end; ++x) m = std::max(m, widen(row[x]));
        out[b] = m;
      }
    }
  // Starts at the lowest value because whole rows are folded in one after another, which keeps the
  // inner loop running along memory.
  std::vector<T> slices(std::size_t{bx} * by * nz, lowest);
  for (std::uint32_t z = 0; z < nz; ++z)
    for (std::uint32_t b = 0; b < by; ++b) {
      const Span s = span(b, edge, ny);
      T* out = &slices[(std::size_t{z} * by + b) * bx];
      for (std::uint32_t y = s.first; y < s.end; ++y) {
        const T* in = &rows[(std::size_t{z} * ny + y) * bx];
        for (std::uint32_t x = 0; x < bx; ++x) out[x] = std::max(out[x], in[x]);
      }
    }
  cube result(c.type(), {bx, by, bz});
  for (std::uint32_t b = 0; b < bz; ++b) {
    const Span s = span(b, edge, nz);
    for (std::uint32_t y = 0; y < by; ++y) {
      char* bytes = result.data() + b * result.zstride() + y * result.ystride();
      std::memset(bytes, 0, result.ystride());  // the padding too
      T* out = reinterpret_cast<T*>(bytes);
      std::fill(out, out + bx, lowest);
      for (std::uint32_t z = s.first; z < s.end; ++z) {
        const T* in = &slices[(std::size_t{z} * by + y) * bx];
        for (std::uint32_t x = 0; x < bx; ++x) out[x] = std::max(out[x], in[x]);
      }
    }
  }
  return result;
}

}  // namespace

cube block_maxima(const cube& c, unsigned edge) {
  // A zero edge would divide by zero in maxima().
  if (!c || edge == 0) return {};
  const auto sizes = c.sizes();
  if (sizes[0] == 0 || sizes[1] == 0 || sizes[2] == 0) return {};
  switch (c.type()) {
    case cube_type::u8:
      return maxima<std::uint8_t>(c, edge);
    case cube_type::u16:
      return maxima<std::uint16_t>(c, edge);
    case cube_type::f32:
      return maxima<float>(c, edge);
    default:
      return {};
  }
}

}  // namespace tulk::show
