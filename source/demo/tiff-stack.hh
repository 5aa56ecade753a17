// A stack of 16-bit grey slices as one multi-page TIFF file (one page per
// slice, uncompressed strips whose height divides the slice height, so a
// reader that samples whole strips can take every row).
//
// The file is written under "<path>-temp", flushed to the disk and renamed
// into place only when complete; every failure throws std::runtime_error
// naming the path and removes the temporary file. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "demo/tube-tree.hh"

namespace tulk::demo {

// slice(z) gives size.x * size.y samples, rows first.
void write_tiff_stack(const std::string& path, volume_size size,
                      const std::function<std::vector<std::uint16_t>(std::uint32_t z)>& slice);

}  // namespace tulk::demo
