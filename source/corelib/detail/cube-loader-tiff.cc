// Stand-in until the TIFF loader (TiffLoader) lands: no loader, so callers report
// the file as one they cannot read.
#include "corelib/cube-loader.hh"

namespace tulk {

std::unique_ptr<cube_loader> make_cube_loader_tiff(Streambuf&) { return nullptr; }

}  // namespace tulk
