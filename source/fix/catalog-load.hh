// Reading an image catalog for a desktop session: the channels, each with
// the inverse of its transform and the world step of one voxel per axis.
// The editor and the proofreader both open repositories with it.
//
// Format: the catalog text of GET.CATALOG (tulk::parse_catalog); relative
// locations resolve against "https://host:port/api/data/repo/".
//
// Threads: no shared state; any thread. Errors: std::runtime_error with
// parse_catalog's text, "no image channel" when the catalog holds none,
// "no inverse" for a channel or mesh whose direction matrix is singular.
// Meshes are checked and dropped: no session draws them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/mem-file.hh"

namespace tulk {

std::string catalog_base_url(std::string_view host, std::uint16_t port, std::string_view repo);

// The whole value range of a voxel type in catalog units: ranges are
// fractions of full scale (a u16 voxel of 65535 is 1), as the converter
// writes them and as normalised texture samples and the path search read
// voxels, so every type's whole range is [0, 1]. The range of a channel
// whose catalog names none, once its first cube tells the type.
std::array<double, 2> voxel_type_range(cube_type t);

// The prepared channels of the catalog text in file (which may be empty).
std::vector<cube_info> load_catalog_channels(mem_file&& file, std::string_view base_url);

}  // namespace tulk
