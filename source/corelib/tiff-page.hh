// The format of a TIFF directory as the image readers take it: size,
// samples per pixel, planar configuration and bits per sample of the
// current directory, read with libtiff and checked. Gray, RGB (3 samples),
// separated and palette (1 sample) directories of 1, 2, 4, 8 or 16 bits,
// contiguous or separate planes are taken.
//
// Errors: std::runtime_error with the readers' texts ("No width/length
// information in file: ", "Zero width/length: ", "Failed to read
// SAMPLESPERPIXEL.", "Zero sample per pixel", "Failed to read PHOTOMETRIC.",
// "Wrong spp for RGB image" (then the file when one is named and the sample
// count: "Wrong spp for RGB image: a.tif, 4 samples per pixel (RGB needs
// 3)"), "Wrong spp for PALETTE image", "Unsupported
// photometric", "Failed to read PLANARCONFIG.", "Unsupported planar
// config", "Failed to read BITSPERSAMPLE.", "Unsupported bits per sample").
//
// Threads: as libtiff, one TIFF handle on one thread at a time.
#pragma once

#include <cstdint>
#include <string_view>

struct tiff;

namespace tulk {

// What every directory of a stack must share with the first.
struct tiff_page {
  std::uint32_t width = 0, length = 0;
  std::uint16_t bits = 0, samples = 0, planar = 0;
  bool operator==(const tiff_page&) const = default;
};

// Reads the current directory's format into page, and its photometric
// interpretation into photometric; on a refusal what was read before stays.
// file names the file in the messages that tell about its content (none
// when empty).
void read_tiff_page(tiff* tif, tiff_page& page, std::uint16_t& photometric, std::string_view file = {});

}  // namespace tulk
