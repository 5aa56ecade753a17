/*
 * Builds the catalog text in a private string stream, three sections per channel (MIP, AVG, WEBM),
 * and hands it to the caller's stream in one piece at the end. Locale and precision are set on the
 * private stream only, so the caller's stream keeps its own formatting.
 */
#include "convert/catalog.hh"

#include <cstdio>
#include <locale>
#include <sstream>

namespace tulk::convert {

namespace {

// A direction line: the diagonal matrix of the three steps.
void direction(std::ostream& o, double x, double y, double z) {
  o << "direction=" << x << " 0 0 0 " << y << " 0 0 0 " << z << "\n";
}

}  // namespace

void write_catalog(std::ostream& out, const catalog_geometry& g) {
  std::ostringstream o;
  o.imbue(std::locale::classic());
  o.precision(6);
  const double range = 1.5 * g.max_fraction;
  // One downsampled voxel spans dsx image voxels: factor 4 at resolution 0.5 gives a step of 2.
  const double sx = static_cast<double>(g.dsx) * g.resolution[0];
  const double sy = static_cast<double>(g.dsy) * g.resolution[1];
  const double sz = static_cast<double>(g.dsz) * g.resolution[2];
  for (unsigned ch = 0; ch < g.spp; ++ch) {
    char nn[8];
    // Pads to two digits, so channel 3 gives "03"; a 16-bit channel count needs at most five,
    // which fits nn.
    std::snprintf(nn, sizeof nn, "%02u", ch);
    for (const char* kind : {"MIP", "AVG"}) {
      const bool mip = kind[0] == 'M';
      o << "[CH" << nn << "_" << kind << "]\n";
      o << "location=ch" << nn << (mip ? "-mip.webm" : "-avg.webm") << "\n";
      o << "origin=0 0 0\n";
      direction(o, sx, sy, sz);
      o << "size=" << g.dnx << " " << g.dny << " " << g.dnz << "\n";
      o << "range=0 " << (mip ? range : 1.5) << "\n";
    }
    o << "[CH" << nn << "_WEBM]\n";
    // The <08u$z> parts are written out literally, not filled in here.
    o << "pattern=ch" << nn << "webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\n";
    o << "size=" << g.nx << " " << g.ny << " " << g.nz << "\n";
    o << "cubesize=" << g.cx << " " << g.cy << " " << g.cz << "\n";
    o << "origin=0 0 0\n";
    direction(o, g.resolution[0], g.resolution[1], g.resolution[2]);
    o << "range=0 " << range << "\n";
  }
  out << o.str();
}

}  // namespace tulk::convert
