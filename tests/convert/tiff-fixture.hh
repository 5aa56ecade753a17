// TIFF fixtures written with libtiff at test time: a known sample pattern
// in any layout the slice reader supports, so that readers can be checked
// against the pattern itself (sample_value) rather than against our code.
#pragma once

#include <cstdint>
#include <string>

namespace convert_test {

struct tiff_params {
  std::uint32_t width = 40, height = 30;
  std::uint16_t bps = 8, spp = 1;
  bool separate = false;            // PlanarConfig 2
  std::uint32_t tile_w = 0, tile_h = 0;  // 0: strips
  std::uint32_t rows_per_strip = 8;      // strips only; may exceed the height
  std::uint16_t compression = 1;         // 1 none, 8 deflate
  std::uint16_t photometric = 1;         // MinIsBlack
  std::uint16_t sample_format = 1;       // 2: signed
  std::uint32_t pages = 1;
  bool big = false;                      // BigTIFF
  std::string description;               // ImageDescription, when not empty
  int corrupt_strip = -1;                // deflate data of this strip of page 0 overwritten
  std::uint32_t first_page = 0;          // the pattern's page number of page 0
  bool smooth = false;                   // a gentle gradient a lossy codec keeps well
};

// The sample of plane s at (x, y) on a page, within bps bits. The Python
// tests compute the same formula.
std::uint32_t sample_value(const tiff_params& t, std::uint32_t x, std::uint32_t y, std::uint32_t s,
                           std::uint32_t page);

// Writes the file; throws std::runtime_error on any libtiff failure.
void write_tiff(const std::string& path, const tiff_params& t);

}  // namespace convert_test
