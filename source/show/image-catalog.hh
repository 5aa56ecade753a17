// The viewer's reading of an image catalog: where relative locations
// resolve, which channel is shown first, and how a voxel value becomes a
// brightness under the contrast fractions (the volume pass does the same
// on the GPU).
//
// Plain functions over values; any thread. read_catalog throws
// std::runtime_error: the catalog's own syntax errors, "no inverse" for a
// channel whose direction cannot be inverted.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/cube.hh"

namespace tulk::show {

// The base of relative locations: https://H:P/api/data/<project>/ for a
// server's catalog URL https://H:P/api/catalog/<project>/<x>, else the URL
// itself (its folder is taken).
std::string catalog_base(std::string_view catalog_url);

// The catalog's channels, each with its inverse direction and voxel sizes;
// its meshes are dropped.
std::vector<cube_info> read_catalog(std::istream& in, std::string_view catalog_url);

// 1-based: the first tiled channel, else the first whole image, else 0.
std::uint32_t first_channel(const std::vector<cube_info>& channels);

// The channel's value range; without one, what its voxel type's values
// come to in the texture (0 to 1 for 8 and 16 bits).
std::array<double, 2> channel_range(const std::array<double, 2>& range, cube_type type);

// Brightness 0..1 of a voxel value: black below lo + (hi - lo) f0, white
// above lo + (hi - lo) f1, linear between; limits closer than 1e-5 give
// 0.5 at the limit, and reversed limits a step at the lower one.
double brightness(double value, const std::array<double, 2>& range, const std::array<double, 2>& fractions);

}  // namespace tulk::show
