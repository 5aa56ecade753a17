// HEVC cube loader: an HEVC elementary stream (Annex B) whose pictures, in
// output (POC) order, are the z slices and whose luma samples (more than 8
// bits) are the voxels, always u16. Pictures are cropped to the
// conformance window; of a stream with chroma only the luma planes count.
//
// The whole stream is decoded in the constructor (hevc_decoder) and the
// planes kept; load() copies them. The constructor never throws for a bad
// stream: an 8-bit stream prints "err not 16bit" on stderr, a field-coded
// one "err 4", and these, decoder errors, pictures of changing size or a
// volume above max_cube_bytes give a loader that is not valid. An input
// without NAL units is valid with sizes (0, 0, 0). End-of-sequence units
// are dropped.
//
// Threads: one loader on one thread; decoders share one process-wide
// mutex around their set-up and clean-up.
#pragma once

#include <cstdint>
#include <vector>

#include "corelib/cube-loader.hh"
#include "corelib/detail/cube-loader-hevc-nal.hh"

class HevcLoader final : public tulk::cube_loader {
 public:
  explicit HevcLoader(tulk::Streambuf& file);

  bool probed() const noexcept { return _probed; }

 private:
  void do_load(char* buf, std::int64_t ystride, std::int64_t zstride) override;
  bool probe();
  bool decode(const std::vector<hevc_bytes>& units);

  // One cropped luma plane per picture: rows of 16-bit little-endian
  // samples without padding.
  std::vector<std::vector<std::uint8_t>> _planes;
  std::uint64_t _plane_width = 0, _plane_height = 0;
  bool _probed = false;
};
