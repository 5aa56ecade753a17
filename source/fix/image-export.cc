/*
 * Blanks the part of a cube that lies beyond the image and writes the result as an NRRD file.
 * write_image always goes through inside_image first, so the file keeps the cube's full size. Only
 * output-file errors are reworded; other exceptions pass through unchanged.
 */
#include "fix/image-export.hh"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "corelib/output-file.hh"

namespace tulk::fix {

cube inside_image(const cube& c, const std::array<std::uint32_t, 3>& image_sizes,
                  const std::array<std::uint32_t, 3>& offset) {
  const auto sizes = c.sizes();
  std::array<std::uint32_t, 3> inside{};
  bool clipped = false;
  for (int a = 0; a < 3; ++a) {
    // An offset at or past the image's end gives no room, as the unsigned difference would wrap.
    // With image size 100, offset 90 and cube size 64, 10 voxels are inside and the cube counts as
    // clipped.
    const std::uint64_t room = offset[a] < image_sizes[a] ? image_sizes[a] - offset[a] : 0;
    inside[a] = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, sizes[a]));
    clipped |= inside[a] < sizes[a];
  }
  if (!clipped) return c;
  cube out(c.type(), sizes);
  // Clears the row padding too; the loops then fill in only the inside voxels.
  std::memset(out.data(), 0, out.zstride() * sizes[2]);
  const std::size_t row = std::size_t{cube_type_bytes(c.type())} * inside[0];
  for (std::uint32_t z = 0; z < inside[2]; ++z)
    for (std::uint32_t y = 0; y < inside[1]; ++y)
      std::memcpy(out.data() + z * out.zstride() + y * out.ystride(), c.data() + z * c.zstride() + y * c.ystride(),
                  row);
  return out;
}

void write_image(const std::string& path, const cube& c, const cube_info& info,
                 const std::array<std::uint32_t, 3>& offset) {
  const cube shown = inside_image(c, info.sizes, offset);
  try {
    write_output_file(path, output_file_options{}, [&](std::ostream& os) {
      nrrd_output out(os, true);
      out.finish(shown, &info.xform);
    });
  } catch (const output_file_error& e) {
    if (e.where() == output_file_error::stage::open) throw std::runtime_error("Cannot open file");
    throw std::runtime_error("Failed to close file.");
  }
}

std::string image_file_name(std::string path) {
  // An empty path stays empty. "block" becomes "block.nrrd", while "block.raw" is kept.
  if (!path.empty() && std::filesystem::path(path).extension().empty()) path += ".nrrd";
  return path;
}

}  // namespace tulk::fix
