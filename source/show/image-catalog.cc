/*
 * Reads an image catalog into channels and maps voxel values to brightness. read_catalog resolves
 * locations through catalog_base and completes each channel's transform; channel_range gives a
 * range in the form brightness takes.
 */
#include "show/image-catalog.hh"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "corelib/print.hh"

namespace tulk::show {

std::string catalog_base(std::string_view url) {
  constexpr std::string_view scheme = "https://", catalog = "/api/catalog/";
  if (!url.starts_with(scheme)) return std::string(url);
  const std::size_t path = url.find('/', scheme.size());
  if (path == std::string_view::npos || url.substr(path, catalog.size()) != catalog) return std::string(url);
  const std::size_t project = path + catalog.size();
  const std::size_t end = url.find('/', project);
  // Without a slash after the project, with an empty project or with nothing behind that slash,
  // the URL stays as it is.
  if (end == std::string_view::npos || end == project || end + 1 >= url.size()) return std::string(url);
  return std::string(url.substr(0, path)) + "/api/data/" + std::string(url.substr(project, end - project)) + "/";
}

std::vector<cube_info> read_catalog(std::istream& in, std::string_view catalog_url) {
  std::vector<cube_info> channels;
  std::vector<mesh_info> meshes;
  parse_catalog(in, channels, meshes, catalog_base(catalog_url));
  for (cube_info& c : channels) {
    // One channel without an inverse rejects the whole catalog.
    if (!c.xform.update_direction_inv()) throw std::runtime_error("no inverse");
    c.xform.update_resolution();
    print("cube: ", c.location);
  }
  return channels;
}

std::uint32_t first_channel(const std::vector<cube_info>& channels) {
  for (std::size_t i = 0; i < channels.size(); ++i)
    if (channels[i].is_pattern) return static_cast<std::uint32_t>(i + 1);
  return channels.empty() ? 0 : 1;
}

std::array<double, 2> channel_range(const std::array<double, 2>& range, cube_type type) {
  // A range of 0 to 0 counts as none given.
  if (range[0] != 0 || range[1] != 0) return range;
  switch (type) {
    case cube_type::i8:
    case cube_type::i16:
      return {-1, 1};
    default:
      return {0, 1};
  }
}

double brightness(double value, const std::array<double, 2>& range, const std::array<double, 2>& f) {
  const double a = range[0] + (range[1] - range[0]) * f[0];
  const double b = range[0] + (range[1] - range[0]) * f[1];
  if (std::abs(b - a) < 1e-5) return value < a ? 0 : value > a ? 1 : 0.5;
  // With range 0 to 200 and fractions 0.75 and 0.25, a is 150 and b is 50: 149 gives 0 and 150
  // gives 1.
  if (b < a) return value >= a ? 1 : 0;
  // With fractions 0.25 and 0.75 instead, a is 50 and b is 150, so 75 gives 0.25.
  return std::clamp((value - a) / (b - a), 0.0, 1.0);
}

}  // namespace tulk::show
