/*
 * Gathers the tiles of a large volume into a reduced one, holding a maximum, a sum and a pixel
 * count per output cell from which previews and averages are made on demand. A bitmap per source
 * slice records which tiles were taken, so that no tile is summed twice. One mutex guards the
 * bitmaps and the list of output slices, and each output slice has its own for its arrays, so
 * tiles merge in parallel. The state can be saved to a cache file, whole or only where it changed,
 * and read back into a fresh object. The geometry must be set before any other use.
 */
#include "convert/downsample.hh"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "convert/cube-encode.hh"
#include "convert/work-files.hh"
#include "corelib/print.hh"

namespace tulk::convert {

void dshelper::set_geometry(const ds_geometry& g) {
  if (g.dx == 0 || g.dy == 0 || g.dz == 0) report("bad downsample");
  // The limit keeps a row sum in merge within 32 bits: 65534 columns of the value 65535 add up to
  // 4294770690, just below 2^32.
  if (g.dx >= 65535) report("downsample factor too large");
  _g = g;
  // Rounds up, so a partial last cell is kept: nx = 1000 with dx = 64 gives 16 columns, the last
  // covering 40 pixels. The 64-bit sum cannot wrap for a large nx.
  _dnx = static_cast<std::uint32_t>((std::uint64_t{g.nx} + g.dx - 1) / g.dx);
  _dny = static_cast<std::uint32_t>((std::uint64_t{g.ny} + g.dy - 1) / g.dy);
  _initialized = true;
}

namespace {

// One output slice, fed by up to dz source slices. The arrays are allocated by the first merge or
// by loadcache; until then the slice is a placeholder. Cells are stored row by row, and count
// serves all channels because they cover the same pixels.
template <class T>
struct ds_slice {
  std::vector<std::uint32_t> count;
  std::vector<T> max[4];
  std::vector<std::uint64_t> sum[4];
  bool initialised = false;
  std::mutex mu;
  // Byte offset of the record in the cache file. 0 means not placed yet, which no record can have,
  // as the version number fills the first 8 bytes.
  std::uint64_t fileoff = 0;
  // Set by a merge and cleared once the record is written, so an in-place save rewrites only
  // changed records.
  bool dirty = false;

  void create(std::size_t n, unsigned channels) {
    if (initialised) return;
    count.assign(n, 0);
    for (unsigned c = 0; c < channels; ++c) {
      max[c].assign(n, 0);
      sum[c].assign(n, 0);
    }
    initialised = true;
  }
};

// Locates one source slice's bitmap: a bit per tile, row by row, lowest bit first. off is an index
// and not a pointer because _bits moves when it grows.
struct visited_info {
  std::uint64_t off = 0;
  std::uint32_t len = 0;
  std::uint32_t nx = 0;  // tile columns; 0: no bitmap yet
};

// A stdio file closed on every path.
struct file_closer {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

template <class T>
class dshelper_impl final : public dshelper {
 public:
  void update(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
              const void* data) override;
  void writecache(const std::filesystem::path& path, bool full) override;
  void loadcache(const std::filesystem::path& path, std::uint32_t nz) override;
  std::pair<std::uint64_t, double> max_value() override;
  std::pair<std::uint64_t, mem_file> downsample(std::promise<std::vector<std::uint16_t>>& avg,
                                                const cube_enc_opts& opts, std::uint64_t mip_version,
                                                std::uint64_t avg_version, unsigned ch) override;
  bool finished(std::uint32_t z) override;
  tile_origins missing(std::uint32_t z, std::uint32_t tileW, std::uint32_t tileH) override;

 private:
  unsigned channels() const { return std::min<unsigned>(_g.spp, 4); }
  std::size_t plane() const { return std::size_t{_dnx} * _dny; }
  // Must equal what write_record writes, since writecache seeks by it. 256 cells of 16 bits with
  // one channel take 256 * (4 + 2 + 8) = 3584 bytes.
  std::size_t record_len() const { return plane() * (4 + channels() * (sizeof(T) + 8)); }
  // Under _mu.
  ds_slice<T>& slot(std::uint32_t zd);
  std::pair<std::uint8_t*, std::uint8_t> bit(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                             std::uint32_t h);
  void merge(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const T* data,
             ds_slice<T>& s);
  // Visits every slot under its own lock, in order (the lock order of the
  // accumulator: slot lock taken under _mu, then _mu released).
  template <class F>
  void each_slot(F&& f);
  bool write_record(std::FILE* f, const ds_slice<T>* s) const;
  bool write_bitmaps(std::FILE* f, std::uint32_t zd) const;

  // Guards the four members below and _version. The arrays inside a slot are guarded by the slot's
  // own mutex.
  std::mutex _mu;
  // The pointers keep each slot at its address when the vector grows, so update can use a slot
  // after releasing _mu.
  std::vector<std::unique_ptr<ds_slice<T>>> _slots;
  std::vector<std::uint8_t> _bits;
  std::vector<visited_info> _visited;
  // Output slices whose bitmaps changed without a merge. Their records are not dirty, so
  // writecache needs this mark to write the bitmaps.
  std::vector<bool> _changed;
};

template <class T>
ds_slice<T>& dshelper_impl<T>::slot(std::uint32_t zd) {
  if (_slots.size() <= zd) _slots.resize(zd + 1);
  if (!_slots[zd]) _slots[zd] = std::make_unique<ds_slice<T>>();
  return *_slots[zd];
}

template <class T>
std::pair<std::uint8_t*, std::uint8_t> dshelper_impl<T>::bit(std::uint32_t z, std::uint32_t x, std::uint32_t y,
                                                             std::uint32_t w, std::uint32_t h) {
  if (_visited.size() <= z) _visited.resize(z + 1);
  visited_info& vi = _visited[z];
  // The first tile of a slice fixes its tile size. With nx = 1000, ny = 600 and tiles of 256 there
  // are 4 x 3 = 12 tiles in 2 bytes; bits 12 to 15 stand for no tile and are preset, so a complete
  // slice is all 0xff. The tile at (512, 256) is number 1 * 4 + 2 = 6.
  if (vi.nx == 0) {
    const std::uint64_t ntx = (std::uint64_t{_g.nx} + w - 1) / w, nty = (std::uint64_t{_g.ny} + h - 1) / h;
    const std::uint64_t tiles = ntx * nty;
    vi.off = _bits.size();
    vi.len = static_cast<std::uint32_t>((tiles + 7) / 8);
    vi.nx = static_cast<std::uint32_t>(ntx);
    _bits.resize(_bits.size() + vi.len, 0);
    for (std::uint64_t t = tiles; t < std::uint64_t{vi.len} * 8; ++t)
      _bits[vi.off + t / 8] |= static_cast<std::uint8_t>(1u << (t % 8));
  }
  const std::uint64_t t = std::uint64_t{y / h} * vi.nx + x / w;
  // A bitmap of another tile size (or a damaged cache) must not lead past it.
  if (t / 8 >= vi.len) report("tile outside the slice's bitmap");
  // The pointer holds only until _bits grows, so it must be used under the same hold of _mu.
  return {&_bits[vi.off + t / 8], static_cast<std::uint8_t>(1u << (t % 8))};
}

template <class T>
void dshelper_impl<T>::update(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                              const void* data) {
  assert(_initialized);
  assert(x % w == 0 && y % h == 0);
  if (!w || !h) report("empty tile");
  // A slice larger than the first has tiles beyond the volume: nothing to take.
  if (x >= _g.nx || y >= _g.ny) return;
  ds_slice<T>* s;
  {
    // The bit is claimed before the merge, so a tile given twice at once
    // counts once; a failed merge gives it back.
    std::lock_guard lk(_mu);
    auto [byte, mask] = bit(z, x, y, w, h);
    if (*byte & mask) return;
    *byte |= mask;
    // Each newly claimed tile raises the version, by which downsample tells that a caller's result
    // is out of date. A repeated tile has already returned.
    ++_version;
    s = &slot(z / _g.dz);
  }
  try {
    merge(z, x, y, w, h, static_cast<const T*>(data), *s);
  } catch (...) {
    // The bit is looked up again because another thread may have grown _bits meanwhile. Giving it
    // back is sound since merge can throw only while allocating, before it changes any total; a
    // retry therefore does not count twice.
    std::lock_guard lk(_mu);
    auto [byte, mask] = bit(z, x, y, w, h);
    *byte &= static_cast<std::uint8_t>(~mask);
    throw;
  }
}

// Works in two phases: the tile is reduced into local arrays without a lock, then these are added
// to the slot under its mutex. Threads that share an output slice thus wait only for the short
// second phase. data holds whole w x h planes, one per channel, even where the tile reaches past
// the volume.
template <class T>
void dshelper_impl<T>::merge(std::uint32_t, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                             const T* data, ds_slice<T>& s) {
  const std::uint32_t dx = _g.dx, dy = _g.dy;
  const std::uint32_t xd0 = x / dx, yd0 = y / dy;
  // Output cells need not line up with tiles. A tile at x = 256 of width 256 with dx = 100 touches
  // columns 2 to 5; column 2 gets only pixels 256 to 299 from it and the rest from the neighbour,
  // which is why sums and counts are accumulated.
  const std::uint32_t xd1 = std::min<std::uint64_t>((std::uint64_t{x} + w - 1) / dx + 1, _dnx);
  const std::uint32_t yd1 = std::min<std::uint64_t>((std::uint64_t{y} + h - 1) / dy + 1, _dny);
  if (xd0 >= xd1 || yd0 >= yd1) return;
  const std::size_t cols = xd1 - xd0, rows = yd1 - yd0, n = cols * rows;
  const unsigned nc = channels();
  std::vector<T> tmax(n * nc, 0);
  std::vector<std::uint64_t> tsum(n * nc, 0);
  std::vector<std::uint32_t> tcount(n, 0);
  // Pixels beyond the volume are padding and must reach neither the sums nor the counts.
  const std::uint64_t xend = std::min<std::uint64_t>(std::uint64_t{x} + w, _g.nx);
  const std::uint64_t yend = std::min<std::uint64_t>(std::uint64_t{y} + h, _g.ny);
  for (unsigned c = 0; c < nc; ++c) {
    const T* p = data + std::size_t{c} * w * h;
    for (std::uint32_t Yd = yd0; Yd < yd1; ++Yd) {
      const std::uint64_t r0 = std::max<std::uint64_t>(std::uint64_t{Yd} * dy, y);
      const std::uint64_t r1 = std::min<std::uint64_t>(std::uint64_t{Yd + 1} * dy, yend);
      for (std::uint32_t Xd = xd0; Xd < xd1; ++Xd) {
        const std::uint64_t c0 = std::max<std::uint64_t>(std::uint64_t{Xd} * dx, x);
        const std::uint64_t c1 = std::min<std::uint64_t>(std::uint64_t{Xd + 1} * dx, xend);
        if (r0 >= r1 || c0 >= c1) continue;
        T m = 0;
        std::uint64_t sum = 0;
        for (std::uint64_t r = r0; r < r1; ++r) {
          // Shifted back by x so that col can be a column of the volume. The row stride stays w,
          // padding included.
          const T* row = p + (r - y) * w - x;
          std::uint32_t rs = 0;  // at most 65534 columns: fits
          for (std::uint64_t col = c0; col < c1; ++col) {
            m = std::max(m, row[col]);
            rs += row[col];
          }
          sum += rs;
        }
        const std::size_t i = (Yd - yd0) * cols + (Xd - xd0);
        tmax[c * n + i] = m;
        tsum[c * n + i] = sum;
        if (c == 0) tcount[i] = static_cast<std::uint32_t>((r1 - r0) * (c1 - c0));
      }
    }
  }
  std::lock_guard lk(s.mu);
  s.create(plane(), nc);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t col = 0; col < cols; ++col) {
      const std::size_t i = r * cols + col;
      if (tcount[i] == 0) continue;
      const std::size_t at = (yd0 + r) * _dnx + xd0 + col;
      for (unsigned c = 0; c < nc; ++c) {
        s.max[c][at] = std::max(s.max[c][at], tmax[c * n + i]);
        // Unlike the maximum, a sum would change if the same tile were added again; the bit
        // claimed in update prevents that.
        s.sum[c][at] += tsum[c * n + i];
      }
      s.count[at] += tcount[i];
    }
  s.dirty = true;
}

// Whole bytes can be compared because bit() presets the bits past the last tile. A slice without a
// bitmap has received no tile and is not finished.
template <class T>
bool dshelper_impl<T>::finished(std::uint32_t z) {
  assert(_initialized);
  std::lock_guard lk(_mu);
  if (z >= _visited.size() || _visited[z].nx == 0) return false;
  const visited_info& vi = _visited[z];
  return std::all_of(_bits.begin() + vi.off, _bits.begin() + vi.off + vi.len, [](std::uint8_t b) { return b == 0xff; });
}

template <class T>
tile_origins dshelper_impl<T>::missing(std::uint32_t z, std::uint32_t tileW, std::uint32_t tileH) {
  assert(_initialized);
  const std::uint64_t ntx = (std::uint64_t{_g.nx} + tileW - 1) / tileW;
  const std::uint64_t nty = (std::uint64_t{_g.ny} + tileH - 1) / tileH;
  const std::uint64_t tiles = ntx * nty;
  // The bits of the last byte that stand for no tile: 12 tiles give 0xf0.
  std::uint8_t pad = 0;
  for (std::uint64_t t = tiles; t < (tiles + 7) / 8 * 8; ++t) pad |= static_cast<std::uint8_t>(1u << (t % 8));
  tile_origins out;
  // The incomplete bytes are copied under the lock, so the origins can be worked out after it is
  // released.
  std::vector<std::pair<std::uint64_t, std::uint8_t>> open;  // byte index, value
  {
    std::unique_lock lk(_mu);
    if (z >= _visited.size() || _visited[z].nx == 0) {
      lk.unlock();
      for (std::uint64_t y = 0; y < _g.ny; y += tileH)
        for (std::uint64_t x = 0; x < _g.nx; x += tileW)
          out.emplace_back(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      return out;
    }
    const visited_info& vi = _visited[z];
    if (vi.nx != ntx) report("tile size differs from the slice's bitmap");
    for (std::uint32_t i = 0; i < vi.len; ++i)
      if (_bits[vi.off + i] != 0xff) open.emplace_back(i, _bits[vi.off + i]);
    if (open.empty()) return out;
    auto& last = open.back();
    // A bitmap read from a cache may lack the preset bits. Without this step, 4 x 3 tiles with a
    // last byte of 0x0f would report tiles 12 to 15, which start at y = 768 in a volume 600 high.
    // Once set, the byte is 0xff and drops out of the list.
    if (last.first == vi.len - 1u && (last.second & pad) != pad) {
      std::fprintf(stderr, "fixpad 0x%02hhx 0x%02hhx\n", last.second, pad);
      _bits[vi.off + last.first] |= pad;
      last.second |= pad;
      const std::uint32_t zd = z / _g.dz;
      if (_changed.size() <= zd) _changed.resize(zd + 1);
      _changed[zd] = true;
      if (last.second == 0xff) open.pop_back();
    }
  }
  for (const auto& [i, v] : open)
    for (unsigned b = 0; b < 8; ++b)
      if (!(v & (1u << b))) {
        // The inverse of the numbering in bit(): tile 6 of 4 columns with 256-pixel tiles gives
        // (512, 256).
        const std::uint64_t t = i * 8 + b;
        out.emplace_back(static_cast<std::uint32_t>(tileW * (t % ntx)), static_cast<std::uint32_t>(tileH * (t / ntx)));
      }
  return out;
}

template <class T>
template <class F>
void dshelper_impl<T>::each_slot(F&& f) {
  std::unique_lock lk(_mu);
  // The size is read again under _mu on each round, as other threads may add slots while f runs.
  // _mu is retaken only after the slot is released; waiting for it with a slot locked could
  // deadlock with a thread that locks in the usual order.
  for (std::size_t zd = 0; zd < _slots.size(); ++zd) {
    ds_slice<T>* s = _slots[zd].get();
    if (!s) continue;
    std::unique_lock sl(s->mu);
    lk.unlock();
    if (s->initialised) f(*s);
    sl.unlock();
    lk.lock();
  }
}

// Covers all stored channels and returns the raw maximum with its share of the full range: 13107
// in 16 bits gives 0.2. Without data both are 0.
template <class T>
std::pair<std::uint64_t, double> dshelper_impl<T>::max_value() {
  T m = 0;
  each_slot([&](ds_slice<T>& s) {
    for (unsigned c = 0; c < channels(); ++c)
      for (T v : s.max[c]) m = std::max(m, v);
  });
  constexpr double full = sizeof(T) == 1 ? 255.0 : 65535.0;
  return {m, m / full};
}

template <class T>
std::pair<std::uint64_t, mem_file> dshelper_impl<T>::downsample(std::promise<std::vector<std::uint16_t>>& avg,
                                                                const cube_enc_opts& opts,
                                                                std::uint64_t mip_version,
                                                                std::uint64_t avg_version, unsigned ch) {
  std::uint64_t v;
  std::size_t depth;
  {
    std::lock_guard lk(_mu);
    // A tile claimed after this point raises the version above v, so a caller that passes v back
    // later gets a new result.
    v = _version;
    depth = std::max<std::size_t>(_slots.size(), dnz());
  }
  // Each result is made only if the caller's version is older. With v = 7, mip_version 7 and
  // avg_version 5, only the average is computed and the file comes back empty.
  const bool mip_due = mip_version < v, avg_due = avg_version < v;
  const std::size_t n = plane();
  std::vector<T> mip;
  std::vector<std::uint16_t> mean;
  if (mip_due) mip.assign(n * depth, 0);
  // 65535 marks cells without data. Real averages end at 65279, so the two cannot be confused.
  if (avg_due) mean.assign(n * depth, 65535);
  constexpr double full = sizeof(T) == 1 ? 255.0 : 65535.0;
  std::size_t zd = 0;
  {
    std::unique_lock lk(_mu);
    // The depth bound matters because slots may have been added since the arrays were sized.
    for (; zd < _slots.size() && zd < depth; ++zd) {
      ds_slice<T>* s = _slots[zd].get();
      if (!s) continue;
      std::unique_lock sl(s->mu);
      lk.unlock();
      if (s->initialised && ch < channels()) {
        if (mip_due) std::copy(s->max[ch].begin(), s->max[ch].end(), mip.begin() + zd * n);
        if (avg_due)
          for (std::size_t i = 0; i < n; ++i)
            if (s->count[i])
              mean[zd * n + i] = static_cast<std::uint16_t>(
                  std::lround(std::sqrt(static_cast<double>(s->sum[ch][i]) / full / s->count[i]) * 65279));
      }
      sl.unlock();
      lk.lock();
    }
  }
  // Set before the encoding starts, so whoever waits for the average need not wait for the video.
  // The vector is empty when no average was due.
  avg.set_value(std::move(mean));
  if (!mip_due) return {v, mem_file{}};
  cube_enc_opts o = opts;
  o.threads = 2;
  // A 16-bit encode may rewrite its input, which is harmless here as mip is a local copy.
  return {v, convert_webm<T>(mip.data(), _dnx, _dny, static_cast<std::uint32_t>(depth), o)};
}

template <class T>
bool dshelper_impl<T>::write_record(std::FILE* f, const ds_slice<T>* s) const {
  const std::size_t n = plane();
  if (!s || !s->initialised) {
    // Only placeholder slices: an all-zero record of the normal length.
    static const std::vector<std::uint8_t> zeros(1 << 16, 0);
    for (std::size_t left = record_len(); left;) {
      const std::size_t k = std::min(left, zeros.size());
      if (std::fwrite(zeros.data(), 1, k, f) != k) return false;
      left -= k;
    }
    return true;
  }
  // Counts first, then maximum and sum for each channel. loadcache reads in this order, so the two
  // must change together.
  if (std::fwrite(s->count.data(), 4, n, f) != n) return false;
  for (unsigned c = 0; c < channels(); ++c)
    if (std::fwrite(s->max[c].data(), sizeof(T), n, f) != n || std::fwrite(s->sum[c].data(), 8, n, f) != n)
      return false;
  return true;
}

// Writes two 32-bit numbers per source slice, length and tile columns, then the bitmap; a slice
// without one takes just 8 zero bytes. The caller holds _mu.
template <class T>
bool dshelper_impl<T>::write_bitmaps(std::FILE* f, std::uint32_t zd) const {
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{zd + 1} * _g.dz, _g.nz);
  for (std::uint64_t z = std::uint64_t{zd} * _g.dz; z < end; ++z) {
    visited_info vi = z < _visited.size() ? _visited[z] : visited_info{};
    if (vi.nx == 0) vi.len = 0;
    const std::uint32_t head[2] = {vi.len, vi.nx};
    if (std::fwrite(head, 4, 2, f) != 2) return false;
    if (vi.len && std::fwrite(_bits.data() + vi.off, 1, vi.len, f) != vi.len) return false;
  }
  return true;
}

// A full save builds a temporary file and puts it in place of path at the end, so a failure leaves
// the old cache as it was. Otherwise the existing file is opened for update and only changed parts
// are rewritten in place.
template <class T>
void dshelper_impl<T>::writecache(const std::filesystem::path& path, bool full) {
  assert(_initialized);
  std::fputs("Saving downsample...", stderr);
  const std::filesystem::path target = full ? temp_name(path) : path;
  file_ptr f{std::fopen(target.c_str(), full ? "wb" : "r+b")};
  if (!f) report("failed to open file");
  auto fail = [&](const char* msg) {
    f.reset();
    if (full) std::remove(target.c_str());
    report(msg);
  };
  std::unique_lock lk(_mu);
  const std::uint64_t v = _version;
  if (std::fwrite(&v, 8, 1, f.get()) != 1) fail("failed to write downsample");
  // Bytes to pass over, collected until the next write spends them in one seek. pos + skip is
  // therefore the true position: two clean slices with records of 3584 bytes and 10 bytes of
  // bitmap data each give 7188.
  std::uint64_t skip = 0;
  const std::uint32_t depth = std::max<std::uint32_t>(static_cast<std::uint32_t>(_slots.size()), dnz());
  for (std::uint32_t zd = 0; zd < depth; ++zd) {
    ds_slice<T>* s = zd < _slots.size() ? _slots[zd].get() : nullptr;
    bool wrote = false;
    {
      std::unique_lock<std::mutex> sl;
      if (s) {
        // The slot is locked before _mu is released, as in each_slot, so other slices can be
        // updated during the write.
        sl = std::unique_lock(s->mu);
        lk.unlock();
      }
      const long pos = std::ftell(f.get());
      if (pos < 0) fail("failed to ftell");
      if (s) {
        if (s->fileoff == 0) s->fileoff = pos + skip;
        // A bitmap created since the last save lengthens its block and shifts every later record.
        // Writing at the shifted place would overwrite other data, so the save stops.
        if (s->fileoff != pos + skip) fail("downsample cache layout moved");
      }
      if (full || (s && s->dirty)) {
        if (skip && std::fseek(f.get(), static_cast<long>(skip), SEEK_CUR) != 0) fail("failed to fseek");
        if (!write_record(f.get(), s)) fail("failed to write downsample");
        if (s) s->dirty = false;
        skip = 0;
        wrote = true;
      } else {
        skip += record_len();
      }
      if (s) {
        sl.unlock();
        lk.lock();
      }
    }
    if (wrote || (zd < _changed.size() && _changed[zd])) {
      if (skip && std::fseek(f.get(), static_cast<long>(skip), SEEK_CUR) != 0) fail("failed to fseek");
      if (!write_bitmaps(f.get(), zd)) fail("failed to write downsample");
      if (std::fflush(f.get()) != 0) fail("failed to fflush");
      skip = 0;
    } else {
      const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{zd + 1} * _g.dz, _g.nz);
      // Must add exactly what write_bitmaps would write for these slices, or the next seek lands
      // in the wrong place.
      for (std::uint64_t z = std::uint64_t{zd} * _g.dz; z < end; ++z)
        skip += 8 + (z < _visited.size() && _visited[z].nx ? _visited[z].len : 0);
    }
  }
  lk.unlock();
  if (!sync_stream(f.get())) fail("failed to sync data");
  // release() keeps the deleter from closing the stream a second time, and the result is checked
  // because closing can still report a write error.
  if (std::fclose(f.release()) != 0) {
    if (full) std::remove(target.c_str());
    report("failed to close downsample");
  }
  if (full) replace_with(target, path, "failed to sync dir");
  std::fputs("   DONE\n", stderr);
}

// Expects an object that holds no tiles yet and the geometry the cache was written with, since
// record lengths come from the geometry and are not stored in the file.
template <class T>
void dshelper_impl<T>::loadcache(const std::filesystem::path& path, std::uint32_t nz) {
  assert(_initialized);
  file_ptr f{std::fopen(path.c_str(), "rb")};
  if (!f) report("failed to open file");
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  std::unique_lock lk(_mu);
  std::uint64_t v;
  if (std::fread(&v, 8, 1, f.get()) != 1) report("failed to read downsample");
  _version = v;
  const std::uint32_t depth = (nz + _g.dz - 1) / _g.dz;
  const std::size_t n = plane();
  for (std::uint32_t zd = 0; zd < depth; ++zd) {
    ds_slice<T>& s = slot(zd);
    {
      std::unique_lock sl(s.mu);
      lk.unlock();
      s.create(n, channels());
      const long pos = std::ftell(f.get());
      if (pos < 0) report("failed to ftell");
      // Remembered so that a later in-place save can check that the record is still where it was
      // read.
      if (s.fileoff == 0) s.fileoff = static_cast<std::uint64_t>(pos);
      assert(s.fileoff == static_cast<std::uint64_t>(pos));
      bool ok = std::fread(s.count.data(), 4, n, f.get()) == n;
      for (unsigned c = 0; ok && c < channels(); ++c)
        ok = std::fread(s.max[c].data(), sizeof(T), n, f.get()) == n && std::fread(s.sum[c].data(), 8, n, f.get()) == n;
      if (!ok) report("failed to read downsample");
      s.dirty = false;
      sl.unlock();
      lk.lock();
    }
    const std::uint32_t end = std::min<std::uint64_t>(std::uint64_t{zd + 1} * _g.dz, nz);
    for (std::uint32_t z = zd * _g.dz; z < end; ++z) {
      if (_visited.size() <= z) _visited.resize(z + 1);
      visited_info& vi = _visited[z];
      assert(vi.nx == 0);
      std::uint32_t head[2];
      if (std::fread(head, 4, 2, f.get()) != 2) report("failed to read downsample");
      const long pos = std::ftell(f.get());
      // A damaged length must not make us allocate what the file lacks.
      if (pos < 0 || head[0] > size - static_cast<std::uint64_t>(pos)) report("failed to read downsample");
      // Bitmaps are appended in file order, so off is the end of _bits before it grows.
      vi.off = _bits.size();
      _bits.resize(_bits.size() + head[0]);
      if (head[0] && std::fread(_bits.data() + vi.off, 1, head[0], f.get()) != head[0])
        report("failed to read downsample");
      vi.len = head[0];
      vi.nx = head[1];
      // Zero columns mean no bitmap; the first tile of that slice then makes one in bit().
      if (vi.nx == 0) vi.len = 0;
    }
  }
}

}  // namespace

std::shared_ptr<dshelper> dshelper::create_u8() { return std::make_shared<dshelper_impl<std::uint8_t>>(); }
std::shared_ptr<dshelper> dshelper::create_u16() { return std::make_shared<dshelper_impl<std::uint16_t>>(); }

}  // namespace tulk::convert
