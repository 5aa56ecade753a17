// Voxel blocks, image catalogs, URL patterns, voxel-to-world transforms and
// the NRRD writer.
//
// Voxel block (tulk::cube): one allocation, a 40-byte header (reference
// count, type code, three sizes, row stride, a reserved word) followed by the
// voxels, x fastest, then y, then z. Every row starts on an 8-byte boundary:
// the row stride is the row's byte size rounded up to 8, the slice stride is
// row stride x height. The padding after a row and the voxels themselves are
// not initialised by allocation; whoever fills a block writes every voxel.
// Handles are reference counted (atomic, any thread); the last handle frees
// the block. A block is written once, by one writer, before it is shared;
// after that it is only read.
//
//   tulk::cube c(tulk::cube_type::u16, {256, 256, 64});
//   loader->load(c.data(), c.ystride(), c.zstride());
//   tulk::cube_view<const std::uint16_t> v(c);  // v(x, y, z)
//
// Catalog (parse_catalog): INI-like text, one section per image channel or
// mesh. Errors are std::runtime_error texts naming the line ("line 7: ...",
// or "line: 3: ..." for a key a section lacks); a failed parse leaves the
// caller's vectors as they were.
//
// URL patterns (pattern_subst): "<08u$z>" is replaced by the z offset
// formatted like printf's %08u; "<#x$y+16>" by y + 16 in hexadecimal; "<>"
// is a literal '<'. Only the conversions u, o, x and X are allowed.
//
// NRRD writer (nrrd_output): the constructor writes the magic line; the
// caller may then add "# ..." comment lines; finish_impl writes the rest of
// the header and the voxels, raw or gzip (level 4). Write failures throw
// std::runtime_error; a partial file is left to the caller.
//
// Plain functions and value types otherwise: no shared state.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"

namespace tulk {

// Code = kind x 16 + bytes per voxel (kind 1 unsigned, 2 signed, 4 IEEE
// floating point); little endian in memory.
enum class cube_type : std::uint32_t {
  unknown = 0,
  u8 = 17,
  u16 = 18,
  u32 = 20,
  u64 = 24,
  i8 = 33,
  i16 = 34,
  i32 = 36,
  i64 = 40,
  f32 = 68,
  f64 = 72,
};

// Bytes per voxel: the low four bits of the code.
constexpr unsigned cube_type_bytes(cube_type t) noexcept { return static_cast<std::uint32_t>(t) & 15; }

// One of the ten codes above (unknown excluded).
constexpr bool cube_type_valid(cube_type t) noexcept {
  switch (t) {
    case cube_type::u8:
    case cube_type::u16:
    case cube_type::u32:
    case cube_type::u64:
    case cube_type::i8:
    case cube_type::i16:
    case cube_type::i32:
    case cube_type::i64:
    case cube_type::f32:
    case cube_type::f64:
      return true;
    default:
      return false;
  }
}

// The seven types the image blocks and their files take: no 64-bit voxels.
constexpr bool cube_type_in_block(cube_type t) noexcept {
  return cube_type_valid(t) && t != cube_type::u64 && t != cube_type::i64 && t != cube_type::f64;
}

// The NRRD type name ("uint8" ... "double"), or null for an invalid code.
const char* cube_type_nrrd_name(cube_type t) noexcept;

namespace cube_PRIV {

struct Head {
  std::atomic<std::uint32_t> refc;
  std::uint32_t type;
  std::uint32_t sizes[3];
  std::uint64_t ystride;
  std::uint64_t reserved;
};
static_assert(sizeof(Head) == 40 && alignof(Head) == 8);

// A new block with reference count 1. Stops the program for the type
// unknown; throws std::bad_alloc when out of memory or when the byte count
// overflows (a row above 4 GiB, a volume above 64 bits).
Head* alloc(cube_type type, std::array<std::uint32_t, 3> sizes);
// Frees a block made by alloc; null does nothing.
void destroy(Head* h) noexcept;

}  // namespace cube_PRIV

class cube {
 public:
  cube() noexcept = default;
  // Takes over the reference of a freshly allocated head.
  explicit cube(cube_PRIV::Head* h) noexcept : _h(h) {}
  // Allocates a block (cube_PRIV::alloc).
  cube(cube_type type, std::array<std::uint32_t, 3> sizes) : _h(cube_PRIV::alloc(type, sizes)) {}
  cube(const cube& o) noexcept : _h(o._h) {
    if (_h) _h->refc.fetch_add(1);
  }
  cube(cube&& o) noexcept : _h(std::exchange(o._h, nullptr)) {}
  ~cube() { reset(); }
  cube& operator=(const cube& o) noexcept {
    cube(o).swap(*this);
    return *this;
  }
  cube& operator=(cube&& o) noexcept {
    cube(std::move(o)).swap(*this);
    return *this;
  }

  void swap(cube& o) noexcept { std::swap(_h, o._h); }
  void reset() noexcept {
    if (_h && _h->refc.fetch_sub(1) == 1) cube_PRIV::destroy(_h);
    _h = nullptr;
  }

  // False for an empty handle.
  explicit operator bool() const noexcept { return _h != nullptr; }

  // The accessors below require a block.
  cube_type type() const noexcept { return static_cast<cube_type>(head().type); }
  std::array<std::uint32_t, 3> sizes() const noexcept {
    return {head().sizes[0], head().sizes[1], head().sizes[2]};
  }
  std::uint64_t ystride() const noexcept { return head().ystride; }
  std::uint64_t zstride() const noexcept { return head().ystride * head().sizes[1]; }
  // The voxels, right after the header. Written only before the block is
  // shared.
  char* data() const noexcept { return reinterpret_cast<char*>(_h + 1); }
  const cube_PRIV::Head* get() const noexcept { return _h; }

 private:
  const cube_PRIV::Head& head() const noexcept {
    TULK_INVARIANT(_h);
    return *_h;
  }
  cube_PRIV::Head* _h = nullptr;
};

// A view over a block's voxels (or over any strided array of one voxel
// type). T is the element type, or void / const void for an untyped view;
// the view does not keep the block alive.
template <class T>
class cube_view {
 public:
  using byte_type = std::conditional_t<std::is_const_v<T>, const char, char>;

  cube_view() noexcept = default;
  cube_view(byte_type* data, cube_type type, std::array<std::uint32_t, 3> sizes, std::uint64_t ystride,
            std::uint64_t zstride) noexcept
      : _data(data), _type(type), _sizes(sizes), _ystride(ystride), _zstride(zstride) {
    if constexpr (!std::is_void_v<T>) TULK_INVARIANT(sizeof(T) == cube_type_bytes(type));
  }
  explicit cube_view(const cube& c) noexcept
      : cube_view(c.data(), c.type(), c.sizes(), c.ystride(), c.zstride()) {}
  // A typed or untyped view converts to an untyped read-only one.
  template <class U>
    requires(std::is_same_v<T, const void> && !std::is_same_v<U, const void>)
  cube_view(const cube_view<U>& o) noexcept  // NOLINT: implicit on purpose
      : cube_view(o.data(), o.type(), o.sizes(), o.ystride(), o.zstride()) {}

  cube_type type() const noexcept { return _type; }
  std::array<std::uint32_t, 3> sizes() const noexcept { return _sizes; }
  std::uint64_t ystride() const noexcept { return _ystride; }
  std::uint64_t zstride() const noexcept { return _zstride; }
  byte_type* data() const noexcept { return _data; }
  byte_type* row(std::uint32_t y, std::uint32_t z) const noexcept { return _data + z * _zstride + y * _ystride; }

  template <class U = T>
    requires(!std::is_void_v<U>)
  U& operator()(std::uint32_t x, std::uint32_t y, std::uint32_t z) const noexcept {
    return reinterpret_cast<U*>(row(y, z))[x];
  }

 private:
  byte_type* _data = nullptr;
  cube_type _type = cube_type::unknown;
  std::array<std::uint32_t, 3> _sizes{};
  std::uint64_t _ystride = 0, _zstride = 0;
};

// world = origin + M (i, j, k); M's columns are direction[0..2] (x step),
// [3..5] (y step) and [6..8] (z step).
struct affine_xform {
  std::array<double, 3> origin{0, 0, 0};
  std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // M's inverse in the same order; a cache written by update_direction_inv.
  mutable std::array<double, 9> direction_inv{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The lengths of the three direction vectors; see update_resolution.
  std::array<double, 3> resolution{1, 1, 1};

  // Inverts M into direction_inv. False, and the old inverse kept, when M
  // is singular or degenerate (|det| below 1e-12 or above 1e12).
  bool update_direction_inv() const;
  // resolution = the lengths of the three direction vectors.
  void update_resolution();
  // direction_inv (world - origin): voxel coordinates of a world position.
  std::array<double, 3> to_voxel(const std::array<double, 3>& world) const noexcept;
  // origin + M v.
  std::array<double, 3> to_world(const std::array<double, 3>& voxel) const noexcept;
};

// The start of the block of n cubes of size c along one axis whose centre
// lies nearest to voxel coordinate v: c x round((2 v / c - n) / 2), halves
// away from zero. Saturates at the 32-bit range; 0 for c = 0.
std::int32_t cube_block_start(double v, std::uint32_t c, unsigned n) noexcept;

// One image channel of a catalog.
struct cube_info {
  std::array<std::uint32_t, 3> sizes{};       // the whole volume, voxels
  std::array<std::uint32_t, 3> cube_sizes{};  // one cube file (pattern channels)
  affine_xform xform;
  std::array<double, 2> range{0, 0};  // stays 0, 0 when the section has none
  std::string name;
  std::string location;  // resolved URL, or URL pattern (is_pattern)
  bool is_pattern = false;

  // The offsets of the block of 2 cubes per axis (3 when bigger) centred
  // on the world position: cube_block_start per axis, unclipped.
  std::array<std::int32_t, 3> to_offseti(const std::array<double, 3>& pos, bool bigger) const noexcept;
};

// One surface mesh of a catalog.
struct mesh_info {
  std::array<std::uint32_t, 4> color{};  // components x 255, rounded
  affine_xform xform;
  std::string name;
  std::string location;
};

// Appends the catalog's channels and meshes in file order. Relative
// locations are appended to base_url cut after its last '/'. Throws
// std::runtime_error; on any error both vectors are cut back to their
// length on entry. The caller then calls update_direction_inv (and
// update_resolution) on every record's transform.
void parse_catalog(std::istream& input, std::vector<cube_info>& cubes, std::vector<mesh_info>& meshes,
                   std::string_view base_url);

// The pattern with every substitute replaced by the offset it selects.
// Throws std::runtime_error naming the rule a malformed pattern breaks.
std::string pattern_subst(const std::string& pattern, std::array<std::uint32_t, 3> offsets);

// Writes one NRRD file (NRRD0004) to a stream it does not own.
class nrrd_output {
 public:
  // Writes "NRRD0004\n" at once.
  nrrd_output(std::ostream& os, bool gzip);

  // The header from the "Created by" comment on, then the voxels: row y of
  // slice z at data + z zstride + y ystride, (type & 15) x width bytes.
  // origin is not written (may be null); direction null means identity.
  void finish_impl(const void* data, cube_type type, std::array<std::uint32_t, 3> sizes, std::uint64_t ystride,
                   std::uint64_t zstride, const std::array<double, 3>* origin,
                   const std::array<double, 9>* direction);
  // A block, with the transform's directions when given.
  void finish(const cube& c, const affine_xform* xform = nullptr);

  // A gzip NRRD file of a packed array. The file is written under a
  // temporary name in the same folder, synced and renamed over path, so a
  // failure leaves an old file as it was. Throws std::runtime_error
  // ("failed to open file for write", the writer's messages, rename
  // failures).
  static void save_impl(const std::string& path, const void* data, cube_type type,
                        std::array<std::uint32_t, 3> sizes);

  std::ostream& stream() const noexcept { return *_os; }

 private:
  std::ostream* _os;
  bool _gzip;
};

}  // namespace tulk
