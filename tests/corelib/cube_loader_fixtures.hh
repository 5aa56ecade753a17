// Fixtures of the cube loader tests, made at test time: gray volumes, the
// reference encoders (vpxenc, x265) and checkers (vpxdec, mkvinfo, tiffinfo)
// run as child processes, a small WebM muxer for files vpxenc does not
// write (laced blocks, other track sizes, split superframes), TIFF files
// written with libtiff, and loading a file through the loader factory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corelib/cube.hh"

namespace cube_fixtures {

namespace fs = std::filesystem;

// A gray volume, x fastest; samples of the given bit depth.
struct volume {
  unsigned w = 0, h = 0, d = 0, bits = 8;
  std::vector<std::uint16_t> v;
  std::uint16_t at(unsigned x, unsigned y, unsigned z) const { return v[(std::size_t{z} * h + y) * w + x]; }
};
// Smooth ramps plus noise, reproducible from the seed.
volume make_volume(unsigned w, unsigned h, unsigned d, unsigned bits, unsigned seed = 1);

// The volume as I420 frames (neutral chroma; 16-bit little-endian words
// above 8 bits) for vpxenc, or as bare luma planes for x265 (--input-csp
// i400).
void write_i420(const fs::path& p, const volume& v);
void write_luma(const fs::path& p, const volume& v);

// The full path of a program on PATH; throws when it is missing.
std::string tool(const std::string& name);
struct tool_result {
  int status;
  std::string out, err;
};
tool_result run_tool(const std::string& name, const std::vector<std::string>& args);
// Runs and throws, with the program's stderr, unless it exits with 0.
std::string run_ok(const std::string& name, const std::vector<std::string>& args);

// vpxenc, lossless VP9 of the volume (8-bit, or profile 2 at its depth).
// ivf: IVF instead of WebM; two_pass: with alternate reference frames
// (superframes).
void vpxenc(const fs::path& out, const volume& v, bool ivf = false, bool two_pass = false);
// Adds the simple tag "Tulk16to12" with mkvpropedit.
void add_16to12_tag(const fs::path& webm);
// vpxdec --rawvideo output of a file: I420 frames as decoded.
std::string vpxdec_raw(const fs::path& webm);
// The luma plane of every frame of I420 data, as a volume.
volume luma_of_i420(const std::string& raw, unsigned w, unsigned h, unsigned bits);

// The frames of an IVF file; superframes split into their frames when asked.
std::vector<std::string> ivf_frames(const fs::path& ivf, bool split_superframes = false);
// A WebM file of one video track; each block holds its frames, laced
// (Xiph) when more than one.
struct webm_params {
  std::string codec = "V_VP9";
  std::uint64_t width = 0, height = 0;
  std::vector<std::vector<std::string>> blocks;
  bool tag_16to12 = false;
};
std::string mux_webm(const webm_params& params);

// One TIFF directory for libtiff. samples: values of the first sample
// (plane) per pixel, x fastest; other samples get 7.
struct tiff_page {
  unsigned w = 0, h = 0, bits = 8, spp = 1;
  unsigned photometric = 1;  // 0, 1, 2 (RGB), 3 (palette), 4 (mask), 5
  unsigned planar = 1;
  unsigned tile = 0;          // tile edge (multiple of 16), 0 for strips
  unsigned rows_per_strip = 0;  // 0: libtiff's default
  unsigned compression = 1;     // COMPRESSION_NONE
  std::vector<std::uint16_t> samples;
  std::vector<std::uint16_t> red;  // colour map red entries for palette pages
};
// A page of the given layout filled from a seed.
tiff_page make_page(unsigned w, unsigned h, unsigned bits, unsigned seed = 1);
void write_tiff(const fs::path& p, const std::vector<tiff_page>& pages);

// A loaded cube, rows packed (no padding). nullopt: the loader is not valid.
struct loaded {
  tulk::cube_type type;
  std::array<std::int32_t, 3> sizes;
  std::vector<std::uint8_t> voxels;
  std::uint16_t at(unsigned x, unsigned y, unsigned z) const;
};
// Through make_cube_loader with the file's name (for its ending), from a
// file on disk or from bytes in an in-memory file.
// A volume above max_bytes is not allocated: std::length_error.
std::optional<loaded> load_file(const fs::path& p, std::uint64_t max_bytes = std::uint64_t{1} << 36);
std::optional<loaded> load_bytes(const std::string& name, const std::string& bytes,
                                 std::uint64_t max_bytes = std::uint64_t{1} << 36);

}  // namespace cube_fixtures
