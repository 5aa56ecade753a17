// The flat buffers the renderer draws the reconstruction from, and the
// colour words display modes give nodes and links.
//
// DrawBuffers: node markers first (nverts of them), then the vertices of
// every line strip; ids names the node of each point (picking), vfirst and
// vcount give each strip as a byte offset into an index buffer of 32-bit
// indices and a vertex count; colors holds at most 8 RGB triples (floats,
// 0 to 1). A plain value: whoever fills one owns it; the GUI thread draws
// from the set a job has handed over, never from one being filled.
//
// Colour word (64 bits): red, green, blue in bits 0-15, 16-31, 32-47
// (0 to 255 each), size class in bits 48-63; size class 0 means no marker.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tulk::show {

// 16 bytes, as the shaders read it: the node's fixed-point position as an
// integer vector, then the colour index (bits 0-15) and size class (bits
// 16-31).
struct PointGL {
  std::array<std::int32_t, 3> pos{};
  std::uint32_t misc = 0;
};
static_assert(sizeof(PointGL) == 16);

struct DrawBuffers {
  std::vector<PointGL> points;
  std::vector<std::int64_t> ids;
  std::vector<std::uint64_t> vfirst;
  std::vector<std::int32_t> vcount;
  std::size_t nverts = 0;
  std::vector<float> colors;

  bool empty() const noexcept { return points.empty() && ids.empty() && vfirst.empty() && vcount.empty() && nverts == 0; }
  void clear() {
    points.clear();
    ids.clear();
    vfirst.clear();
    vcount.clear();
    nverts = 0;
  }
};

// The colour table of the shaders: at most this many colours.
inline constexpr std::size_t MAX_COLORS = 8;
// The index of a colour without a table entry.
inline constexpr std::uint16_t NO_COLOR = 0xffff;

constexpr std::uint64_t color_word(std::uint64_t r, std::uint64_t g, std::uint64_t b, std::uint64_t size) {
  return r | g << 16 | b << 32 | size << 48;
}
constexpr std::uint16_t word_red(std::uint64_t w) { return static_cast<std::uint16_t>(w & 0xffff); }
constexpr std::uint16_t word_green(std::uint64_t w) { return static_cast<std::uint16_t>(w >> 16 & 0xffff); }
constexpr std::uint16_t word_blue(std::uint64_t w) { return static_cast<std::uint16_t>(w >> 32 & 0xffff); }
constexpr std::uint16_t word_size(std::uint64_t w) { return static_cast<std::uint16_t>(w >> 48); }

// The colour table of one preparation: indices in the order colours are
// first met; the ninth distinct colour on gets NO_COLOR, every time.
struct color_helper {
  std::vector<float> colors;
  std::unordered_map<std::uint64_t, std::uint16_t> index;

  std::uint16_t get_idx(std::uint16_t r, std::uint16_t g, std::uint16_t b);
  // The misc word of a point with this colour word.
  std::uint32_t misc_of(std::uint64_t word) {
    return get_idx(word_red(word), word_green(word), word_blue(word)) | std::uint32_t{word_size(word)} << 16;
  }
};

}  // namespace tulk::show
