// TIFF cube loader: every directory (page) of a TIFF file is one z slice,
// in file order. Gray, RGB, separated and palette pages of 1, 2, 4, 8 or 16
// bits per sample, contiguous or separate planes, in strips or tiles. Of a
// pixel only its first sample is kept (of separate planes the first plane);
// 1-, 2- and 4-bit samples are stretched to 0..255; palette indices become
// the colour map's red entry (u16, or its low byte in a u8 cube). The voxel
// type is u16 for a palette or 16-bit directory 0, else u8.
//
// libtiff reads the stream through client procedures; a stream failure
// reaches libtiff as a failure value (-1 from seek, a short read) and is
// rethrown once libtiff returns. Every directory must match directory 0 in
// width, length, bits per sample, samples per pixel and planar
// configuration ("TIFF pages differ", thrown before that slice is written).
// Errors are std::runtime_error with the fixed texts of the loader
// ("Unsupported photometric", "Failed to read strip.\n", ...) or
// std::system_error (EINVAL) "TIFFClientOpen", "TIFFSetDirectory",
// "TIFFReadDirectory"; sizes of 2^31 or more give "wrong sizes", volumes
// above max_cube_bytes "image too large". A failed load leaves the slices
// written so far.
//
// Threads: one loader and its stream on one thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "corelib/cube-loader.hh"
#include "corelib/tiff-page.hh"

struct tiff;

namespace tulk {

// The stream under libtiff, with the first failure the stream raised.
struct tiff_stream {
  Streambuf& file;
  std::exception_ptr error;
};


class TiffLoader final : public cube_loader {
 public:
  explicit TiffLoader(Streambuf& file);

 private:
  struct closer {
    void operator()(tiff* t) const noexcept;
  };

  void do_load(char* buf, std::int64_t ystride, std::int64_t zstride) override;
  // Rethrows what the stream raised inside a client procedure.
  void check_stream() const;

  tiff_stream _stream;
  std::unique_ptr<tiff, closer> _tif;
  tiff_page _page0;
};

}  // namespace tulk
