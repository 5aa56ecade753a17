// Stand-in until the WebM loader (WebmLoader) lands: no loader, so callers report
// the file as one they cannot read.
#include "corelib/cube-loader.hh"

namespace tulk {

std::unique_ptr<cube_loader> make_cube_loader_webm(Streambuf&) { return nullptr; }

}  // namespace tulk
