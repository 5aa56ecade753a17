// The loader factory and the size checks shared by the loaders.
#include "corelib/cube-loader.hh"

#include <algorithm>
#include <array>
#include <utility>

namespace tulk {

namespace {

// Chooses a loader by file-name ending and checks the sizes a file header claims. Both lookups
// walk this one table, and make_cube_loader switches on the format found. Endings here must be
// lower case, since only the other side of the comparison is folded.
constexpr std::array<std::pair<std::string_view, cube_format>, 7> kEndings{{
    {".nrrd", cube_format::nrrd},
    {".tiff", cube_format::tiff},
    {".tif", cube_format::tiff},
    {".v3draw", cube_format::v3draw},
    {".v3dpbd", cube_format::v3dpbd},
    {".webm", cube_format::webm},
    {".hevc", cube_format::hevc},
}};

bool equal_nocase(std::string_view s, std::string_view lower) noexcept {
  // Passing both ends makes texts of different length unequal, so ".tif" does not match ".tiff".
  return std::equal(s.begin(), s.end(), lower.begin(), lower.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

cube_sizes_check check_cube_sizes(const std::array<std::int64_t, 3>& sizes, unsigned bytes_per_voxel) noexcept {
  constexpr std::int64_t limit = std::int64_t{1} << 31;
  for (std::int64_t s : sizes)
    if (s < 0 || s >= limit) return cube_sizes_check::wrong_size;
  // Each size is below 2^31 here, so this product stays under 2^62 and cannot overflow; the next
  // two can and are checked.
  std::uint64_t bytes = static_cast<std::uint64_t>(sizes[0]) * static_cast<std::uint64_t>(sizes[1]);
  if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(sizes[2]), &bytes) ||
      __builtin_mul_overflow(bytes, std::uint64_t{bytes_per_voxel}, &bytes))
    return cube_sizes_check::too_large;
  // The limit itself is accepted: 4096 x 4096 x 4096 voxels of one byte are exactly 2^36 bytes and
  // pass, with two bytes they do not.
  return bytes > max_cube_bytes ? cube_sizes_check::too_large : cube_sizes_check::ok;
}

cube_format cube_format_of_ending(std::string_view ending) noexcept {
  for (const auto& [text, format] : kEndings)
    if (equal_nocase(ending, text)) return format;
  return cube_format::none;
}

cube_format cube_format_of_name(std::string_view name) noexcept {
  // The length test comes first, as it keeps the subtraction from wrapping; being strict, it also
  // refuses a bare ".tif".
  for (const auto& [text, format] : kEndings)
    if (name.size() > text.size() && equal_nocase(name.substr(name.size() - text.size()), text)) return format;
  return cube_format::none;
}

std::unique_ptr<cube_loader> make_cube_loader(std::string_view name, Streambuf& file) {
  switch (cube_format_of_name(name)) {
    case cube_format::nrrd: return make_cube_loader_nrrd(file);
    case cube_format::tiff: return make_cube_loader_tiff(file);
    case cube_format::v3draw: return make_cube_loader_v3d(file, false);
    case cube_format::v3dpbd: return make_cube_loader_v3d(file, true);
    case cube_format::webm: return make_cube_loader_webm(file);
    case cube_format::hevc: return make_cube_loader_hevc(file);
    case cube_format::none: break;
  }
  return nullptr;
}

}  // namespace tulk
