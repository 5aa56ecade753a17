/*
 * Turns catalog text into channels ready for use: parse_catalog fills cubes and meshes, then
 * prepare completes each transform, and only the cubes are returned.
 */
#include "fix/catalog-load.hh"

#include <istream>
#include <stdexcept>

#include "corelib/print.hh"
#include "corelib/streambuf.hh"

namespace tulk {

namespace {

void prepare(affine_xform& x) {
  if (!x.update_direction_inv()) throw std::runtime_error("no inverse");
  x.update_resolution();
}

}  // namespace

std::array<double, 2> voxel_type_range(cube_type) { return {0, 1}; }

std::string catalog_base_url(std::string_view host, std::uint16_t port, std::string_view repo) {
  return str_glue("https://", host, ":", port, "/api/data/", repo, "/").str();
}

std::vector<cube_info> load_catalog_channels(mem_file&& file, std::string_view base_url) {
  std::vector<cube_info> cubes;
  std::vector<mesh_info> meshes;
  if (file) {
    auto sb = make_streambuf(std::move(file));
    std::istream in(sb.get());
    parse_catalog(in, cubes, meshes, base_url);
  }
  // An empty file skips parsing and ends here too, as does a catalog holding only meshes, before
  // any transform is prepared.
  if (cubes.empty()) throw std::runtime_error("no image channel");
  for (auto& c : cubes) {
    prepare(c.xform);
    print("cube: ", c.location);
  }
  // One singular mesh transform rejects the whole catalog, even with every channel valid.
  for (auto& m : meshes) {
    prepare(m.xform);
    print("mesh: ", m.location);
  }
  return cubes;
}

}  // namespace tulk
