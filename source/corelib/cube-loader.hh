// Cube loaders: one image file (NRRD, TIFF, V3D raw or packed, WebM/VP9,
// HEVC) read from a tulk::Streambuf into a voxel block.
//
//   auto file = tulk::make_streambuf(path.c_str());
//   auto loader = tulk::make_cube_loader(path, *file);
//   if (!loader) ... "Cannot read file: " + path
//   if (!loader->valid()) ... the file was not understood
//   auto [w, h, d] = loader->sizes();
//   tulk::cube c(loader->type(), {uint32_t(w), uint32_t(h), uint32_t(d)});
//   loader->load(c.data(), c.ystride(), c.zstride());
//
// The constructor reads the header (type and sizes); load() writes every
// voxel (x, y, z) to buf + z zstride + y ystride + x (type & 15), once.
// Loaders whose probing failed (WebM, HEVC) are not valid: type(), sizes()
// and load() must not be called on them. Misuse stops the program.
//
// The stream is not owned; it must outlive the loader. A loader and its
// stream are used by one thread at a time.
//
// Errors: NRRD header errors are std::system_error (EINVAL, generic
// category) with texts such as "wrong sizes"; failing streams raise
// std::system_error (io_errc::stream, or the stream's own code); the other
// formats throw std::runtime_error with their own texts. Sizes are refused
// when one is negative or at least 2^31 ("wrong sizes", "wrong size"), and
// volumes above 2^36 bytes with "image too large".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "corelib/cube.hh"
#include "corelib/invariant.hh"

namespace tulk {

class Streambuf;

class cube_loader {
 public:
  virtual ~cube_loader() = default;
  cube_loader(const cube_loader&) = delete;
  cube_loader& operator=(const cube_loader&) = delete;

  // True once the header was read, until load().
  bool valid() const noexcept { return _valid; }

  cube_type type() const noexcept {
    TULK_INVARIANT(_valid);
    return _type;
  }
  std::array<std::int32_t, 3> sizes() const noexcept {
    TULK_INVARIANT(_valid);
    return _sizes;
  }
  // Writes the voxels once; the loader is not valid afterwards (also when
  // the load throws).
  void load(char* buf, std::int64_t ystride, std::int64_t zstride) {
    TULK_INVARIANT(_valid);
    struct done {
      bool& valid;
      ~done() { valid = false; }
    } guard{_valid};
    do_load(buf, ystride, zstride);
  }

 protected:
  explicit cube_loader(Streambuf& file) noexcept : _file(file) {}

  virtual void do_load(char* buf, std::int64_t ystride, std::int64_t zstride) = 0;

  void set_info(cube_type type, std::array<std::int32_t, 3> sizes) noexcept {
    TULK_INVARIANT(!_valid);
    _type = type;
    _sizes = sizes;
    _valid = true;
  }

  Streambuf& _file;
  std::array<std::int32_t, 3> _sizes{};
  cube_type _type = cube_type::unknown;
  bool _valid = false;
};

// The largest volume a loader accepts, in bytes.
inline constexpr std::uint64_t max_cube_bytes = std::uint64_t{1} << 36;

enum class cube_sizes_check { ok, wrong_size, too_large };
// Sizes read from a file header: each must lie in [0, 2^31), and the volume
// of bytes_per_voxel-sized voxels must not exceed max_cube_bytes.
cube_sizes_check check_cube_sizes(const std::array<std::int64_t, 3>& sizes, unsigned bytes_per_voxel) noexcept;

// The cube file formats, by file-name ending.
enum class cube_format { none, nrrd, tiff, v3draw, v3dpbd, webm, hevc };
// The format of an ending (".nrrd", ".TIF", ...), compared without regard
// to case; none for any other text.
cube_format cube_format_of_ending(std::string_view ending) noexcept;
// The format of a file name by its ending; the name needs at least one
// character before the ending.
cube_format cube_format_of_name(std::string_view name) noexcept;

// The loader for a file name's ending, or null. Never reads the stream
// itself; the loader's constructor does, and its exceptions pass through.
std::unique_ptr<cube_loader> make_cube_loader(std::string_view name, Streambuf& file);

std::unique_ptr<cube_loader> make_cube_loader_nrrd(Streambuf& file);
std::unique_ptr<cube_loader> make_cube_loader_tiff(Streambuf& file);
std::unique_ptr<cube_loader> make_cube_loader_v3d(Streambuf& file, bool packed);
std::unique_ptr<cube_loader> make_cube_loader_webm(Streambuf& file);
std::unique_ptr<cube_loader> make_cube_loader_hevc(Streambuf& file);

}  // namespace tulk
