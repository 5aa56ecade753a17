// The single-file modes around the cube encoder: read any image file the
// core's loaders know (NRRD, TIFF, V3D, WebM, HEVC) and compress it into a
// WebM cube, compare two files voxel by voxel, or decode one into a gzip
// NRRD file.
//
// Errors are std::runtime_error with the mode's fixed texts ("Cannot read
// file: <path>", "Only 8/16 bit unsigned images supported.", "fatal"
// texts of the loaders pass through). No shared state.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "convert/args.hh"
#include "corelib/cube.hh"

namespace tulk::convert {

// Fills buf with the file's voxels (dense, x fastest) and returns u8 or u16.
cube_type decode(std::vector<char>& buf, const std::string& path, std::int64_t& w, std::int64_t& h,
                 std::int64_t& d);

// Writes one WebM cube file of the input's voxels.
void convert_file(const std::string& input, const std::string& output, const cube_enc_opts& opts,
                  std::vector<char>& voxels, std::vector<std::uint8_t>& chroma);

// "<difference> <count>" lines of b - a (16-bit differences above 30000
// shown negative). Both files must agree in type and sizes.
void compare(const std::string& a, const std::string& b, std::ostream& out);

// The file as a gzip NRRD (u8, u16, u32, i8, i16, i32 and float voxels).
void convert_to_nrrd(const std::string& input, const std::string& output);

}  // namespace tulk::convert
