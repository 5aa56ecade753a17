/*
 * Reads the tags of the current TIFF directory one after another and refuses the first that is
 * missing or unsupported. Values go straight into the caller's variables, and the sample count is
 * read before the photometric because the switch checks one against the other.
 */
#include "corelib/tiff-page.hh"

#include <tiffio.h>

#include "corelib/print.hh"

namespace tulk {

void read_tiff_page(tiff* tif, tiff_page& p, std::uint16_t& photometric, std::string_view file) {
  // TIFFGetField stores through untyped variadic pointers, so the fields must keep libtiff's
  // widths: 32 bits for width and length, 16 for the rest.
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.length))
    report("No width/length information in file: ");
  if (p.width == 0 || p.length == 0) report("Zero width/length: ");
  if (!TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &p.samples)) report("Failed to read SAMPLESPERPIXEL.");
  if (p.samples == 0) report("Zero sample per pixel");
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) report("Failed to read PHOTOMETRIC.");
  switch (photometric) {
    // No sample count is tied to these: gray with 2 samples passes.
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_SEPARATED:
      break;
    case PHOTOMETRIC_RGB:
      // RGB with alpha (4 samples) is the usual case: say what was found.
      if (p.samples != 3)
        report("Wrong spp for RGB image: ", file, file.empty() ? "" : ", ", p.samples,
               " samples per pixel (RGB needs 3)");
      break;
    case PHOTOMETRIC_PALETTE:
      if (p.samples != 1) report("Wrong spp for PALETTE image");
      break;
    default:
      report("Unsupported photometric");
  }
  if (!TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &p.planar)) report("Failed to read PLANARCONFIG.");
  if (p.planar != PLANARCONFIG_CONTIG && p.planar != PLANARCONFIG_SEPARATE) report("Unsupported planar config");
  if (!TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &p.bits)) report("Failed to read BITSPERSAMPLE.");
  if (p.bits != 1 && p.bits != 2 && p.bits != 4 && p.bits != 8 && p.bits != 16) report("Unsupported bits per sample");
}

}  // namespace tulk
