// Catalog text parsed into channels and meshes: a result or a
// std::runtime_error that leaves both lists as they were.
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "fuzz-input.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(tulk_fuzz::bytes_of(data, size));
  std::vector<tulk::cube_info> cubes(1);
  std::vector<tulk::mesh_info> meshes(2);
  try {
    tulk::parse_catalog(in, cubes, meshes, "https://h:1/api/data/r/");
    for (std::size_t i = 1; i < cubes.size(); i++) cubes[i].xform.update_direction_inv();
  } catch (const std::runtime_error&) {
    if (cubes.size() != 1 || meshes.size() != 2) std::abort();
  }
  return 0;
}
