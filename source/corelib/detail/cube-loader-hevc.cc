// Stand-in until the HEVC loader (HevcLoader) lands: no loader, so callers report
// the file as one they cannot read.
#include "corelib/cube-loader.hh"

namespace tulk {

std::unique_ptr<cube_loader> make_cube_loader_hevc(Streambuf&) { return nullptr; }

}  // namespace tulk
