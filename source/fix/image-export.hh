// The editor's image export: the cube a view shows, written as one gzip
// NRRD file with the channel's space directions (no space origin), only
// the image's own voxels of each padded row.
//
//   tulk::fix::write_image("block.nrrd", cube, info);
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

#include <string>

#include "corelib/cube.hh"

namespace tulk::fix {

void write_image(const std::string& path, const cube& c, const cube_info& info);

// The name a file is saved under: ".nrrd" appended when it has no suffix.
std::string image_file_name(std::string path);

}  // namespace tulk::fix
