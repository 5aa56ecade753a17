// The cube encoder: a dense block of voxels (x fastest, then y, then z; one
// channel, uint8 or uint16) becomes a WebM file with one VP9 track, one
// frame per z slice, 50 ms apart. The luma plane carries the voxels; both
// chroma planes point at one neutral row (stride 0). 16-bit blocks are
// mapped in place to 12 bits with enc16 (profile 2, 12-bit) and the file is
// tagged "Tulk16to12" = "1", which readers undo.
//
// With a filter command in the options the block goes, unmapped, as a raw
// NRRD stream to that command, which answers with one line holding the
// file's length and then the file (cube-filter.hh).
//
//   std::vector<std::uint16_t> block(w * h * d);
//   tulk::mem_file webm = convert_webm(block.data(), w, h, d, opts);
//
// Errors are std::runtime_error with libvpx's text where it gives one
// ("Failed to init encoder: ...", "libvpx has no VP9 high bit depth");
// dropped_at_stop (stop-drop.hh) once opts.stop is requested.
// Threads: no shared state; every call has its own encoder and muxer, so
// blocks may be encoded on many threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "convert/args.hh"
#include "convert/webm-mux.hh"
#include "corelib/mem-file.hh"

namespace tulk::convert {

// The 16-to-12-bit map: exact below 1024, then 9 bits per octave.
constexpr std::uint16_t enc16(std::uint16_t v) noexcept {
  if (v < 1024) return v;
  unsigned k = 0;
  while ((v >> k) > 2047) ++k;
  const unsigned u = v >> k;
  return static_cast<std::uint16_t>(512 * (k + 2) + ((u >> 1) & 0x1ff));
}

// The options with the encoder's defaults for 8- or 16-bit data filled in.
struct enc_settings {
  std::uint32_t cq_level;
  std::int32_t cpu_used;
  std::uint32_t threads;
  std::uint32_t passes;
};
enc_settings resolve_enc_opts(const cube_enc_opts& o, bool sixteen) noexcept;

// "Tulk (libvpx-<version>)".
std::string writing_app();

// Encodes into the writer, or hands the block to the filter. For T =
// std::uint16_t without a filter, the voxels are rewritten with enc16.
template <class T>
void encode(mkv_writer& out, T* voxels, std::vector<std::uint8_t>& chroma, std::int64_t w, std::int64_t h,
            std::int64_t d, const cube_enc_opts& opts);

// The whole file in memory.
template <class T>
mem_file convert_webm(T* voxels, std::uint32_t w, std::uint32_t h, std::uint32_t d, cube_enc_opts opts);

extern template void encode<std::uint8_t>(mkv_writer&, std::uint8_t*, std::vector<std::uint8_t>&, std::int64_t,
                                          std::int64_t, std::int64_t, const cube_enc_opts&);
extern template void encode<std::uint16_t>(mkv_writer&, std::uint16_t*, std::vector<std::uint8_t>&, std::int64_t,
                                           std::int64_t, std::int64_t, const cube_enc_opts&);
extern template mem_file convert_webm<std::uint8_t>(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                                    cube_enc_opts);
extern template mem_file convert_webm<std::uint16_t>(std::uint16_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                                     cube_enc_opts);

}  // namespace tulk::convert
