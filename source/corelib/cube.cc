// Voxel blocks, voxel types and the voxel-to-world transform.
#include "corelib/cube.hh"

#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace tulk {

const char* cube_type_nrrd_name(cube_type t) noexcept {
  switch (t) {
    case cube_type::u8: return "uint8";
    case cube_type::u16: return "uint16";
    case cube_type::u32: return "uint32";
    case cube_type::u64: return "uint64";
    case cube_type::i8: return "int8";
    case cube_type::i16: return "int16";
    case cube_type::i32: return "int32";
    case cube_type::i64: return "int64";
    case cube_type::f32: return "float";
    case cube_type::f64: return "double";
    default: return nullptr;
  }
}

namespace cube_PRIV {

// Header and voxels share one allocation. For u16 voxels at 3 x 2 x 1, row is 6 bytes, ystride 8,
// and the total 8 x 2 + 40 = 56.
Head* alloc(cube_type type, std::array<std::uint32_t, 3> sizes) {
  TULK_INVARIANT(type!=cube_type::unknown);
  // Checked in 64 bits: a size taken from a file must not wrap into a small
  // block that a loader then overruns.
  std::uint64_t row = std::uint64_t{cube_type_bytes(type)} * sizes[0];
  // With row held to 32 bits, the rounding up to 8 below cannot wrap.
  if (row > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  std::uint64_t ystride = (row + 7) / 8 * 8;
  std::uint64_t bytes;
  // Each product feeds the next through bytes, so a wrap is caught at the step where it happens.
  // The last test matters where size_t is narrower than 64 bits.
  if (__builtin_mul_overflow(ystride, std::uint64_t{sizes[1]}, &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{sizes[2]}, &bytes) ||
      __builtin_add_overflow(bytes, sizeof(Head), &bytes) || bytes > std::numeric_limits<std::size_t>::max())
    throw std::bad_alloc();
  // The smart pointer owns the storage until the header stands in it; after release, destroy has
  // to free it.
  auto block = std::make_unique_for_overwrite<std::byte[]>(static_cast<std::size_t>(bytes));
  // The count starts at 1 for the caller, which is why cube's constructors adopt the head without
  // adding a reference.
  Head* h = ::new (block.get()) Head{{1}, static_cast<std::uint32_t>(type), {sizes[0], sizes[1], sizes[2]}, ystride, 0};
  block.release();
  return h;
}

void destroy(Head* h) noexcept {
  if (!h) return;
  h->~Head();
  // Frees the array that alloc made.
  std::unique_ptr<std::byte[]>(reinterpret_cast<std::byte*>(h)).reset();
}

}  // namespace cube_PRIV

namespace {

// M's entry in row r, column c.
double at(const std::array<double, 9>& m, int r, int c) noexcept { return m[c * 3 + r]; }

}  // namespace

// Inverts by cofactors. Run it after changing direction and before sharing the transform between
// threads: although const, it writes the mutable cache. For M = diag(2, 4, 5), det is 40, c00 is
// 20 and the first inverse entry is 20 / 40 = 0.5.
bool affine_xform::update_direction_inv() const {
  const auto& m = direction;
  // The cofactors of M's first row serve twice: for det and as the inverse's first column.
  double c00 = at(m, 1, 1) * at(m, 2, 2) - at(m, 1, 2) * at(m, 2, 1);
  double c01 = at(m, 1, 2) * at(m, 2, 0) - at(m, 1, 0) * at(m, 2, 2);
  double c02 = at(m, 1, 0) * at(m, 2, 1) - at(m, 1, 1) * at(m, 2, 0);
  double det = at(m, 0, 0) * c00 + at(m, 0, 1) * c01 + at(m, 0, 2) * c02;
  // NaN compares false with the threshold, so isfinite has to reject it.
  if (!std::isfinite(det) || std::abs(det) < 1e-12) return false;
  double r = 1 / det;
  // A reciprocal this small means |det| above 1e12.
  if (std::abs(r) < 1e-12) return false;
  // inverse(r, c) = cofactor(c, r) / det, stored column by column.
  std::array<double, 9> inv;
  auto put = [&](int row, int col, double v) { inv[col * 3 + row] = v * r; };
  put(0, 0, c00);
  put(1, 0, c01);
  put(2, 0, c02);
  put(0, 1, at(m, 0, 2) * at(m, 2, 1) - at(m, 0, 1) * at(m, 2, 2));
  put(1, 1, at(m, 0, 0) * at(m, 2, 2) - at(m, 0, 2) * at(m, 2, 0));
  put(2, 1, at(m, 0, 1) * at(m, 2, 0) - at(m, 0, 0) * at(m, 2, 1));
  put(0, 2, at(m, 0, 1) * at(m, 1, 2) - at(m, 0, 2) * at(m, 1, 1));
  put(1, 2, at(m, 0, 2) * at(m, 1, 0) - at(m, 0, 0) * at(m, 1, 2));
  put(2, 2, at(m, 0, 0) * at(m, 1, 1) - at(m, 0, 1) * at(m, 1, 0));
  direction_inv = inv;
  return true;
}

void affine_xform::update_resolution() {
  for (int a = 0; a < 3; a++)
    resolution[a] = std::sqrt(direction[a * 3] * direction[a * 3] + direction[a * 3 + 1] * direction[a * 3 + 1] +
                              direction[a * 3 + 2] * direction[a * 3 + 2]);
}

// Needs direction_inv to match direction; to_world reads direction itself and has no such need.
std::array<double, 3> affine_xform::to_voxel(const std::array<double, 3>& world) const noexcept {
  const auto& d = direction_inv;
  double dx = world[0] - origin[0], dy = world[1] - origin[1], dz = world[2] - origin[2];
  return {d[0] * dx + d[3] * dy + d[6] * dz, d[1] * dx + d[4] * dy + d[7] * dz, d[2] * dx + d[5] * dy + d[8] * dz};
}

std::array<double, 3> affine_xform::to_world(const std::array<double, 3>& v) const noexcept {
  const auto& d = direction;
  return {origin[0] + d[0] * v[0] + d[3] * v[1] + d[6] * v[2], origin[1] + d[1] * v[0] + d[4] * v[1] + d[7] * v[2],
          origin[2] + d[2] * v[0] + d[5] * v[1] + d[8] * v[2]};
}

std::int32_t cube_block_start(double v, std::uint32_t c, unsigned n) noexcept {
  if (c == 0) return 0;
  // With v = 100, c = 64 and n = 2 this is round(0.5625) = 1: the block starts at 64, and its
  // centre 128 is nearer to v than 64, the centre of the block starting at 0.
  double k = std::round((2 * v / c - n) * 0.5);  // halves away from zero
  double start = k * c;
  constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  // NaN would fail both comparisons below and reach the cast, which is undefined for NaN and for
  // values outside the 32-bit range.
  if (std::isnan(start)) return 0;
  if (start <= lo) return std::numeric_limits<std::int32_t>::min();
  if (start >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(start);
}

std::array<std::int32_t, 3> cube_info::to_offseti(const std::array<double, 3>& pos, bool bigger) const noexcept {
  std::array<double, 3> v = xform.to_voxel(pos);
  unsigned n = bigger ? 3 : 2;
  return {cube_block_start(v[0], cube_sizes[0], n), cube_block_start(v[1], cube_sizes[1], n),
          cube_block_start(v[2], cube_sizes[2], n)};
}

}  // namespace tulk
