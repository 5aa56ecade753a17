// A mesh file as the viewer reads it: vertices and triangles whose indices
// name its vertices, or a std::runtime_error.
#include <cstdlib>
#include <stdexcept>

#include "show/mesh-load.hh"
#include "temp-file.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto [verts, indices] = tulk::show::load_mesh(tulk_fuzz::write_temp("mesh.obj", data, size));
    if (indices.size() % 3) std::abort();
    for (const std::uint32_t i : indices)
      if (i >= verts.size()) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
