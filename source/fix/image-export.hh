// The editor's image export: the cube a view shows, written as one gzip
// NRRD file with the channel's space directions (no space origin), only
// the image's own voxels of each padded row. A block reaching beyond the
// image (its first voxel at offset) is written with zeros there, whatever
// its unwritten voxels hold.
//
//   tulk::fix::write_image("block.nrrd", cube, info, offset);
//
// The file is written under a temporary name beside it, flushed to the
// disk and renamed into place, so a failure leaves no partial file and an
// earlier file as it was.
// Errors: std::runtime_error "Cannot open file" when the file cannot be
// created, the NRRD writer's texts ("cube type not supported", ...) and
// "Failed to close file." when the data cannot be completed.
// Threads: any (the session runs it on its worker pool); the cube is read
// only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "corelib/cube.hh"

namespace tulk::fix {

void write_image(const std::string& path, const cube& c, const cube_info& info,
                 const std::array<std::uint32_t, 3>& offset = {0, 0, 0});

// The block with zeros outside the image, or the block itself when it lies
// inside.
cube inside_image(const cube& c, const std::array<std::uint32_t, 3>& image_sizes,
                  const std::array<std::uint32_t, 3>& offset);

// The name a file is saved under: ".nrrd" appended when it has no suffix.
std::string image_file_name(std::string path);

}  // namespace tulk::fix
