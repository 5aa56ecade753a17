// The downsample accumulator: running maximum (MIP) and mean (AVG) volumes
// of a whole slice stack on a coarse grid, fed tile by tile, with a bitmap
// per input slice of the tiles already taken in, so that no tile counts
// twice and a resumed run knows what is missing.
//
// Cache file "downsample" (native little-endian): the 64-bit version, then
// per downsampled slice zd its record (count plane N x u32; per channel
// c < min(spp, 4) the maximum plane N x T and the sum plane N x u64) and
// the bitmap records of its input slices (u32 len, u32 ntx, len bytes).
// A downsampled slice that no tile reached (only BLACK/WHITE slices) is
// written as an all-zero record. The layout never moves after the first
// full write, so later writes rewrite changed records in place.
//
// Threads: any number of threads may call update at once; the accumulator
// lock guards version, slots and bitmaps, each slot's lock its planes; the
// sums are computed with no lock held. Errors are std::runtime_error.
//
//   auto acc = dshelper::create_u8();
//   acc->set_geometry({.nx = 640, .ny = 480, .nz = 30, .spp = 1, .dx = 2, .dy = 2, .dz = 1});
//   acc->update(z, x, y, w, h, tile);        // planar tile of w*h*spp values
//   acc->writecache(dir / "downsample", true);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "convert/args.hh"
#include "corelib/mem-file.hh"

namespace tulk::convert {

struct ds_geometry {
  std::uint32_t nx = 0, ny = 0;  // input slice size
  std::uint32_t nz = 0;          // input slices, BLACK and WHITE included
  std::uint16_t spp = 1;
  std::uint32_t dx = 1, dy = 1, dz = 1;
};

using tile_origins = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class dshelper {
 public:
  static std::shared_ptr<dshelper> create_u8();
  static std::shared_ptr<dshelper> create_u16();
  virtual ~dshelper() = default;

  // Takes in the tile at (x, y) of slice z, w*h voxels per channel, planar;
  // a tile already taken in (or outside the slice) is ignored.
  virtual void update(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                      const void* data) = 0;
  // Full: a new file under a temporary name, synced and renamed, the folder
  // synced; else the changed records of the existing file, in place.
  virtual void writecache(const std::filesystem::path& path, bool full) = 0;
  // On a fresh accumulator: the state of a cache file of nz input slices.
  virtual void loadcache(const std::filesystem::path& path, std::uint32_t nz) = 0;
  // The largest value of all maximum planes, and it scaled to [0, 1].
  virtual std::pair<std::uint64_t, double> max_value() = 0;
  // The volumes of channel ch that are due (their version below the
  // current one): AVG into avg (empty when not due), the encoded MIP in the
  // result (an empty handle when not due), with the current version.
  virtual std::pair<std::uint64_t, mem_file> downsample(std::promise<std::vector<std::uint16_t>>& avg,
                                                        const cube_enc_opts& opts, std::uint64_t mip_version,
                                                        std::uint64_t avg_version, unsigned ch) = 0;
  virtual bool finished(std::uint32_t z) = 0;
  virtual tile_origins missing(std::uint32_t z, std::uint32_t tileW, std::uint32_t tileH) = 0;

  // Fills the geometry once, before any other call. Throws "downsample
  // factor too large" for dx >= 65535 (a row total of one voxel is 32-bit)
  // and "bad downsample" for a zero factor.
  void set_geometry(const ds_geometry& g);
  // The number of input slices, once known; no other call may run.
  void set_depth(std::uint32_t nz) noexcept { _g.nz = nz; }
  const ds_geometry& geometry() const noexcept { return _g; }
  std::uint32_t dnx() const noexcept { return _dnx; }
  std::uint32_t dny() const noexcept { return _dny; }
  std::uint32_t dnz() const noexcept { return (_g.nz + _g.dz - 1) / _g.dz; }
  std::uint64_t version() const noexcept { return _version.load(); }

 protected:
  ds_geometry _g;
  std::uint32_t _dnx = 0, _dny = 0;
  bool _initialized = false;
  std::atomic<std::uint64_t> _version{0};
};

}  // namespace tulk::convert
