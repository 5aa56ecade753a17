// Choosing the block of cubes around a position, and the request record's
// equality and hash.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "corelib/detail/cube-builder-priv.hh"
#include "corelib/print.hh"

// Turns a position in an image into a load request and hands it to enter. For a block around a
// point, block_around converts the point to voxels and places each axis with place_axis; an empty
// result means that no request is entered. block_at instead starts from a given corner, and
// whole_image describes the image as a single file. The hash here serves the load thread's set of
// wanted requests. It leaves out channel, kind and cube size, so requests that differ only in
// those get the same hash and need equality to tell them apart.
std::size_t std::hash<tulk::LoadPosition>::operator()(const tulk::LoadPosition& p) const noexcept {
  std::uint64_t h = std::rotl(static_cast<std::uint64_t>(std::hash<std::string>{}(p.location)), 32);
  for (std::uint32_t v : {p.offset[0], p.offset[1], p.offset[2], p.count[0], p.count[1], p.count[2]})
    h = std::rotl(h ^ v, 32);
  return static_cast<std::size_t>(h ^ (std::uint64_t{0x12345678} << 32));
}

namespace tulk {

namespace {

// Rounds up for a not negative and b positive: 130 voxels in cubes of 64 need (130 + 63) / 64 = 3.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) noexcept { return (a + b - 1) / b; }

// One axis of a block around voxel coordinate v: start and count, or false
// when (trimming) the block lies outside the image.
bool place_axis(double v, std::int64_t c, std::int64_t s, std::int64_t n, bool clip, std::int64_t& start,
                std::uint32_t& count) {
  // cube_block_start saturates; a whole number of cubes keeps the grid.
  std::int64_t st = cube_block_start(v, static_cast<std::uint32_t>(c), static_cast<unsigned>(n)) / c * c;
  if (clip) {
    if (st <= -(c * n)) return false;
    if (st < 0) {
      // Drops the cubes before the image: with cubes of 64, a start of -64 and n of 3, two cubes
      // remain from 0.
      n -= -st / c;
      st = 0;
    } else if (st >= s) {
      return false;
    }
    count = static_cast<std::uint32_t>(std::min(n, ceil_div(s - st, c)));
  } else {
    if (st < 0)
      st = 0;
    else if (st >= s)
      st = s - s % c;
    std::int64_t avail = ceil_div(s - st, c);
    if (n <= avail) {
      count = static_cast<std::uint32_t>(n);
    } else {
      // Too few cubes are left before the end, so the block slides back by whole cubes, at most to
      // 0. With size 200, cubes of 64, n of 3 and start 128, avail is 2 and shift 1: the block
      // starts at 64 with 3 cubes.
      std::int64_t shift = std::min(n - avail, st / c);
      st -= shift * c;
      count = static_cast<std::uint32_t>(avail + shift);
    }
  }
  start = st;
  return true;
}

}  // namespace

std::optional<LoadPosition> block_around(std::uint64_t chan, const cube_info& info, const std::array<double, 3>& pos,
                                         bool bigger, const std::array<unsigned, 3>* cur, bool clip) {
  const std::array<double, 3> v = info.xform.to_voxel(pos);
  const unsigned n = bigger ? 3 : 2;
  for (int a = 0; a < 3; a++)
    if (!std::isfinite(v[a]) || info.cube_sizes[a] == 0) return std::nullopt;

  if (cur) {
    bool inside = true;
    for (int a = 0; a < 3; a++) {
      const double extent = static_cast<double>(n * info.cube_sizes[a]);
      // Distance from the block's centre, as a share of half its width. For 2 cubes of 64 from 0,
      // voxel 100 gives 0.5625 and keeps the block, while 104 gives 0.625 and asks for a new one.
      const double t = std::abs(2 * (v[a] - static_cast<double>((*cur)[a])) / extent - 1);
      inside = inside && t < 0.618;
    }
    if (inside) return std::nullopt;
  }

  LoadPosition p{chan, true, info.location, {}, info.cube_sizes, {}};
  for (int a = 0; a < 3; a++) {
    std::int64_t start = 0;
    if (!place_axis(v[a], info.cube_sizes[a], info.sizes[a], n, clip, start, p.count[a])) return std::nullopt;
    p.offset[a] = static_cast<std::uint32_t>(start);
  }
  // Near an edge the point can leave the middle while clamping still yields the same corner;
  // loading that again would gain nothing.
  if (cur && p.offset == *cur) return std::nullopt;
  return p;
}

LoadPosition block_at(std::uint64_t chan, const cube_info& info, const std::array<unsigned, 3>& offset,
                      bool bigger) {
  const std::uint64_t n = bigger ? 3 : 2;
  LoadPosition p{chan, true, info.location, offset, info.cube_sizes, {}};
  for (int a = 0; a < 3; a++) {
    // A cube size of 0 places nothing.
    if (info.cube_sizes[a] == 0) continue;
    for (std::uint64_t k = n; k >= 1; k--) {
      // Finds the largest count whose last cube still starts inside the image: offset 128, cubes
      // of 64 and size 200 give 2, as 192 < 200 but 256 is not.
      if (offset[a] + (k - 1) * info.cube_sizes[a] < info.sizes[a]) {
        p.count[a] = static_cast<std::uint32_t>(k);
        break;
      }
    }
  }
  return p;
}

LoadPosition whole_image(std::uint64_t chan, const cube_info& info) {
  return LoadPosition{chan, false, info.location, {0, 0, 0}, info.sizes, {1, 1, 1}};
}

bool cube_builder_PRIV::setPositionBig(std::uint64_t chan, const cube_info& info, const std::array<double, 3>& pos,
                                       bool bigger, const std::array<unsigned, 3>* cur, bool clip) {
  std::optional<LoadPosition> p = block_around(chan, info, pos, bigger, cur, clip);
  if (!p) return false;
  print("load: ", p->offset[0], "+", p->count[0], "/", p->offset[1], "+", p->count[1], "/", p->offset[2], "+",
        p->count[2]);
  enter(*p);
  return true;
}

void cube_builder_PRIV::setPositionBigOffset(std::uint64_t chan, const cube_info& info,
                                             const std::array<unsigned, 3>& offset, bool bigger) {
  print("load: ", offset[0], "/", offset[1], "/", offset[2]);
  enter(block_at(chan, info, offset, bigger));
}

void cube_builder_PRIV::setPositionSmall(std::uint64_t chan, const cube_info& info) { enter(whole_image(chan, info)); }

}  // namespace tulk
