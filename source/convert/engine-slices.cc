// The conversion engine's work on slices and cubes: slice reads for cubes
// through the tile cache (on _pool_io), sweeps that make tiled copies and
// feed the downsample accumulator (on _pool), cube encoding (on _pool).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "convert/conversion-helper.hh"
#include "convert/cube-encode.hh"
#include "convert/stop-drop.hh"
#include "corelib/print.hh"

namespace tulk::convert {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

bool is_placeholder(const std::string& name) { return name == "BLACK" || name == "WHITE"; }

// The error code overload is used so that a file that is missing or cannot be removed does not
// throw.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The source tile size a tiled copy's description starts with ("W:H:...").
bool tile_info(TIFF* tif, std::uint32_t& tw, std::uint32_t& th, bool& present) {
  // A description starting "256:128:" gives width 256 and height 128, while a bare "256" leaves
  // the height at 0 and fails. present is set apart from the result so that the caller can tell a
  // missing description from one that cannot be parsed.
  char* desc = nullptr;
  present = TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc) && desc;
  if (!present) return false;
  char* end = nullptr;
  const unsigned long w = std::strtoul(desc, &end, 10);
  if (end == desc || w == 0 || w > UINT32_MAX) return false;
  tw = static_cast<std::uint32_t>(w);
  th = 0;
  if (*end == ':') th = static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 10));
  // Without a tile height there is no tile grid to ask the accumulator for.
  return th != 0;
}

// A slice must keep the sample format of the state file: the cube buffer
// and the accumulator are laid out for it (the file may have been replaced
// since the preparation).
void check_format(TIFF* tif, TileReader& tr, std::uint16_t spp, std::uint16_t bps) {
  // checkSlice fills the reader's size and format fields, which are compared below. Depths are
  // compared only by sample width: 12 and 16 bits both use 16-bit samples and may be mixed, 8 and
  // 16 may not.
  checkSlice(tif, tr.width, tr.height, tr.spp, tr.bps);
  if (tr.spp != spp) report("Inconsistant number of spp among slices.");
  if ((tr.bps > 8) != (bps > 8)) report("Inconsistant number of bits per channel among slices.");
}

}  // namespace

// Runs work on a pool thread and the closure it returns on the main loop. Worker code therefore
// leaves queues, counters and the job map alone and puts changes to them into that closure. Call
// it from the loop, as _in_pools is counted there without a lock.
void conversion_helper::offload(boost::asio::thread_pool& pool, std::function<std::function<void()>()> work) {
  // The first task in the pools takes a work guard on the loop's executor, so the loop does not
  // run out of work and return while results are still to come.
  if (_in_pools++ == 0) _pool_work.emplace(_ctx.get_executor());
  boost::asio::post(pool, [this, work = std::move(work)] {
    std::function<void()> done;
    try {
      // After a forced stop nothing takes the result: do not start.
      throw_if_stopped(_drop);
      done = work();
    } catch (const dropped_at_stop&) {
      // The loop is stopping: nothing to hand back.
    } catch (...) {
      // The exception is carried over and thrown again on the loop, so a failed read or encode
      // surfaces there and not in a pool thread.
      done = [e = std::current_exception()] { std::rethrow_exception(e); };
    }
    boost::asio::post(_ctx, [this, done = std::move(done)] {
      // The count goes down before done runs, so it stays right even if done throws. If done
      // offloads new work, the guard is simply taken again.
      if (--_in_pools == 0) _pool_work.reset();
      if (done) done();
    });
  });
}

void conversion_helper::handle_slice(const job_id& id, std::uint32_t zz, file_ptr file, job_ptr job, const char*) {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  // Counted here, not in the worker, so that the scheduling loop that called this sees the new
  // read at once and stops at its limit.
  ++_busy_io;
  // A cube that needs this slice moves its sweep to the front, if the slice has enough weight.
  queue_sweep(zz);
  if (job->t_start == clock::time_point{}) job->t_start = clock::now();
  offload(_pool_io, [this, id, zz, file, job]() -> std::function<void()> {
    if (bps > 16) report("unsuported bps");
    if (bps > 8) handle_slice_work<std::uint16_t>(id, zz, *file, *job);
    else handle_slice_work<std::uint8_t>(id, zz, *file, *job);
    return [this, id, zz, file, job] { handle_slice_done(id, zz, job, file); };
  });
}

// Copies the part of slice zz that lies in the cube into plane zz - id.z of the job's buffer.
// Reads of several slices of one cube can run at once because each writes a different plane, and
// the busy flag gives each open file a single reader.
template <class T>
void conversion_helper::handle_slice_work(const job_id& id, std::uint32_t zz, file_st& file, job_st& job) {
  TULK_INVARIANT(zz == file.zz && "zz==file->zz");
  const slice_entry& s = slices[zz];
  if (is_placeholder(s.name)) return;
  const auto t0 = clock::now();
  // The file is opened on the first read and kept for later cubes. It is reset only by
  // switch_to_tiled, which never runs while a cube read holds busy.
  if (!file.tif) {
    TULK_INVARIANT(file.busy && "file->busy==true");
    if (!s.tiled_path.empty()) {
      file.tif = std::make_unique<Tiff>(s.tiled_path.c_str(), "rm");
      if (!file.tif->get()) report("failed to open ", s.tiled_path.string());
      // A file found at the copy's place may be anyone's.
      if (!TIFFIsTiled(file.tif->get())) report("the tiled copy ", s.tiled_path.string(), " is not tiled");
    } else {
      file.tif = std::make_unique<Tiff>(s.name.c_str(), "rm");
      if (!file.tif->get()) report("Error opening TIFF file: '", s.name, "'. Abort.");
      if (!TIFFSetDirectory(file.tif->get(), static_cast<tdir_t>(s.dir))) report("failed to set directory");
    }
    TileReader tr;
    check_format(file.tif->get(), tr, spp, bps);
    tr.init<T>(file.tif->get());
    file.reader = tr;
  }
  const TileReader& tr = *file.reader;
  TULK_INVARIANT(_cache && "cache");
  const std::uint32_t tw = tr.tileW, th = tr.tileH;
  // A slice smaller than the first one gives zeros beyond its edge.
  const std::uint32_t w = std::min(nx, tr.width), h = std::min(ny, tr.height);
  const bool untiled = s.tiled_path.empty();
  T* cube = reinterpret_cast<T*>(job.buffer.data());
  std::vector<std::uint8_t> scratch;
  std::uint32_t used = 0, hits = 0;
  TULK_INVARIANT(zz >= id.z && "zz>=id.z");
  TULK_INVARIANT(zz < id.z + cz && "zz<id.z+zsize");
  TULK_INVARIANT(zz < nz && "zz<depth");
  // A slice narrower or shorter than the first one may end before the cube
  // starts: its part of the cube stays zero.
  if (id.x >= w || id.y >= h) return;
  // Both loops start at the tile that holds the cube's first voxel: with id.y 1024 and th 768,
  // 1024 / 768 * 768 gives 768.
  for (std::uint32_t ty = id.y / th * th; ty < id.y + cy && ty < h; ty += th) {
    for (std::uint32_t tx = id.x / tw * tw; tx < id.x + cx && tx < w; tx += tw) {
      throw_if_stopped(_drop);
      auto tile = _cache->get(zz, tx, ty);
      ++used;
      if (tile) {
        ++hits;
      } else {
        std::vector<T> data(std::size_t{spp} * tw * th, 0);
        tr.reader(tr, file.tif->get(), scratch, tx, ty, data.data());
        // Only tiles of the original slice are fed here. A tiled copy may be cut differently from
        // its source, and its missing tiles are left to the sweep. The call must come before the
        // data is moved into the cache.
        if (untiled) feed(zz, tx, ty, tw, th, data.data());
        tile = _cache->put<T>(zz, tx, ty, tw, th, spp, std::move(data));
      }
      TULK_INVARIANT(tile->check(tw, th, spp) && "cache->check(tileW, tileH, spp)");
      // Tiles are planar, so channel ch starts after ch whole planes of tw * th samples, padding
      // at the slice edge included.
      const T* src = tile->template ptr<T>() + std::size_t{id.ch} * tw * th;
      // The copied area is where tile, cube and slice overlap. For a tile at x 1536 of width 768,
      // a cube covering 1024 to 2047 and a slice 2000 wide, xx0 is 1536 and xx1 is 2000: 464
      // samples per row go to cube column 512.
      const std::uint32_t yy0 = std::max(ty, id.y), yy1 = std::min({ty + th, id.y + cy, h});
      const std::uint32_t xx0 = std::max(tx, id.x), xx1 = std::min({tx + tw, id.x + cx, w});
      TULK_INVARIANT(yy0 < yy1 && "yy0<yy1");
      TULK_INVARIANT(xx0 < xx1 && "xx0<xx1");
      for (std::uint32_t yy = yy0; yy < yy1; ++yy)
        std::memcpy(cube + ((std::size_t{zz - id.z} * cy + (yy - id.y)) * cx + (xx0 - id.x)),
                    src + (std::size_t{yy - ty} * tw + (xx0 - tx)), std::size_t{xx1 - xx0} * sizeof(T));
    }
  }
  job.read_us += duration_cast<microseconds>(clock::now() - t0).count();
  job.tiles += used;
  job.hits += hits;
}

void conversion_helper::handle_slice_done(const job_id& id, std::uint32_t zz, const job_ptr& job,
                                          const file_ptr& file) {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  --_busy_io;
  file->t_last = clock::now();
  TULK_INVARIANT(file->busy && "file->busy==true");
  file->busy = false;
  // A sweep that finished during this read left its tiled copy waiting in the file. The switch is
  // made now that no worker uses the old handle.
  if (file->tiled_ready.exchange(false)) {
    TULK_INVARIANT(!file->busy_sweep && "!file->busy_sweep");
    switch_to_tiled(zz, *file);
  }
  auto it = job->todo.find(zz);
  TULK_INVARIANT(it != job->todo.end() && "it!=st.todo.end()");
  job->todo.erase(it);
  TULK_INVARIANT(job->st == job_state::loading && "st.st==job_state::loading");
  if (job->todo.empty()) {
    // The job is ready once its last slice is in, before encoding starts. From then on
    // find_job_slice blanks its queue entries, so the emptied buffer is not filled a second time.
    job->st = job_state::ready;
    handle_cube(id, job);
  }
  upload_cubes();
}

// Replaces the source of slice zz by its tiled copy; the next cube read opens the copy. Call it on
// the loop when no cube read holds the file, since the handle and the reader are destroyed here.
void conversion_helper::switch_to_tiled(std::uint32_t zz, file_st& file) {
  TULK_INVARIANT(_tiled_dir && "tiled_dir");
  file.tif.reset();
  file.reader.reset();
  // Cached tiles are found by slice and origin only. Tiles of the old grid could be returned for
  // the new one and fail the size check in handle_slice_work.
  _cache->clear(zz);
  if (!file.to_remove.empty()) remove_quietly(file.to_remove);
  TULK_INVARIANT(!file.tiled_path.empty() && "!file->tiled_path.empty()");
  slices[zz].tiled_path = std::move(file.tiled_path);
  file.tiled_path.clear();
}

void conversion_helper::handle_slice_sweep(std::uint32_t zz, file_ptr file) {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  print("handle slice [", _sweeps, "/sweep]: ", zz);
  ++_sweeps;
  // A sweep counts both as a sweep and as a busy pool job, so it also takes room from cube reads.
  // handle_slice_sweep_done gives both back.
  ++_busy_pool;
  file->t_sweep_start = clock::now();
  offload(_pool, [this, zz, file]() -> std::function<void()> {
    if (bps > 16) report("unsuported bps");
    if (bps > 8) handle_slice_sweep_work<std::uint16_t>(zz, *file);
    else handle_slice_sweep_work<std::uint8_t>(zz, *file);
    return [this, zz, file] { handle_slice_sweep_done(zz, file); };
  });
}

// Hands a tile to the accumulator; one feeder per slice at a time, so a
// cube read and the sweep of one slice never merge one tile twice. A sweep
// feeds every tile it decodes: a forced stop ends it here.
void conversion_helper::feed(std::uint32_t zz, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                             const void* d) {
  throw_if_stopped(_drop);
  std::lock_guard lk(_feed_locks[zz]);
  accumulator->update(zz, x, y, w, h, d);
}

void conversion_helper::feed_tiles(std::uint32_t zz, TIFF* tif, std::uint32_t tw, std::uint32_t th) {
  tile_list todo = accumulator->missing(zz, tw, th);
  // Callers that saw the slice unfinished can still get here with nothing to do, because a cube
  // read may feed the last tiles in between.
  if (todo.empty()) {
    std::cerr << "!!!!!!!!!!!!!!!!!!! false alarm\n";
    return;
  }
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // The last element of the list is the slice size, not a tile origin.
  todo.emplace_back(w, h);
  tiff_read_as_tiled(
      tif, tw, th,
      [&](std::uint32_t x, std::uint32_t y, std::uint32_t cw, std::uint32_t ch, const void* data) {
        feed(zz, x, y, cw, ch, data);
        return true;
      },
      &_tile_lock, &todo);
}

// Takes one of three ways: feed what is missing from an existing tiled copy, make a copy while
// feeding every tile, or, without a folder for copies, feed what is missing from the original.
// BLACK and WHITE have no file and need no work.
template <class T>
void conversion_helper::handle_slice_sweep_work(std::uint32_t zz, file_st& file) {
  TULK_INVARIANT(file.busy_sweep && "file->busy_sweep");
  const slice_entry& s = slices[zz];
  if (is_placeholder(s.name)) return;
  if (_tiled_dir && !s.tiled_path.empty()) {
    if (accumulator->finished(zz)) return;
    Tiff tif(read_whole(s.tiled_path), "rm");
    if (!tif.get()) report("failed to open ", s.tiled_path.string());
    if (!TIFFIsTiled(tif.get())) report("the tiled copy ", s.tiled_path.string(), " is not tiled");
    TileReader format;
    check_format(tif.get(), format, spp, bps);
    // The accumulator is asked in the tile grid of the source, kept in the copy's description,
    // because earlier feeds were marked in that grid. The copy's own tile size may differ.
    std::uint32_t tw = 0, th = 0;
    bool present = false;
    if (!tile_info(tif.get(), tw, th, present)) {
      std::cerr << (present ? "!!!!!!!!!!!!!!!!!!! missing tileinfo 2\n" : "!!!!!!!!!!!!!!!!!!! missing tileinfo 1\n");
      return;
    }
    feed_tiles(zz, tif.get(), tw, th);
  } else if (_tiled_dir) {
    // There is no test for a finished slice in this branch: the copy is wanted even when the
    // accumulator already has all tiles, and it ignores the repeated ones.
    Tiff tif(read_whole(s.name), "rm");
    if (!tif.get()) report("Error opening TIFF file: '", s.name, "'. Abort.");
    if (!TIFFSetDirectory(tif.get(), static_cast<tdir_t>(s.dir))) report("failed to set directory");
    TileReader format;
    check_format(tif.get(), format, spp, bps);
    const std::filesystem::path out = get_tiled_path(s.name, s.dir);
    print("convert to tiles: ", s.name);
    bool ok = false;
    try {
      ok = tiff_to_tile_safe(
          tif.get(), out, {0, 0},
          [&](std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const void* data) {
            feed(zz, x, y, w, h, data);
            return true;
          },
          &_tile_lock);
    } catch (const dropped_at_stop&) {
      // A stopped conversion leaves neither the copy nor its temporary file behind. The exception
      // goes on to offload, which then hands nothing back to the loop.
      remove_quietly(out);
      remove_quietly(out.string() + "-temp");
      throw;
    } catch (const std::exception& e) {
      // A failed copy does not end the run: ok stays false, the leftovers are removed below, and
      // cubes go on reading the original slice.
      print("tiled copy: ", e.what());
    }
    if (ok) {
      // The user's slice stays: the copy is made beside it, never in its place.
      file.tiled_path = out;
    } else {
      std::cerr << "! failed to convert to tile: " << s.name << "\n";
      remove_quietly(out);
      remove_quietly(out.string() + "-temp");
    }
  } else {
    TULK_INVARIANT(s.tiled_path.empty() && "pathtiled.empty()");
    if (accumulator->finished(zz)) return;
    Tiff tif(s.name.c_str(), "rm");
    if (!tif.get()) report("Error opening TIFF file: '", s.name, "'. Abort.");
    if (!TIFFSetDirectory(tif.get(), static_cast<tdir_t>(s.dir))) report("failed to set directory");
    TileReader format;
    check_format(tif.get(), format, spp, bps);
    auto [tw, th] = get_tilesize(tif.get());
    // A zero tile width stands for a slice without tiles; the full slice width is used, so each
    // piece spans whole rows.
    if (tw == 0) TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &tw);
    feed_tiles(zz, tif.get(), tw, th);
  }
}

std::vector<std::uint8_t> conversion_helper::read_whole(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!f) report("Error opening TIFF file: '", path, "'. Abort.");
  if (std::fseek(f.get(), 0, SEEK_END) != 0) report("error seek");
  const long len = std::ftell(f.get());
  if (len < 0) report("error tell");
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) report("error seek");
  // One byte more than the length is asked for, so that reading runs into the end of the file. For
  // a length of 100, exactly 100 of 101 bytes must arrive with the end flag set; a file that grew
  // or shrank meanwhile is refused.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(len) + 1);
  std::size_t got = 0;
  {
    // In pieces, so that a forced stop need not wait for a whole slice.
    constexpr std::size_t piece = std::size_t{16} << 20;
    // Whole-file reads take turns under this lock, while decoding from memory runs outside it. A
    // stop thrown in the loop releases it.
    std::lock_guard lk(_read_lock);
    while (got < bytes.size()) {
      throw_if_stopped(_drop);
      const std::size_t n = std::fread(bytes.data() + got, 1, std::min(piece, bytes.size() - got), f.get());
      got += n;
      if (n == 0) break;
    }
  }
  if (std::ferror(f.get())) report("error read2");
  if (got != static_cast<std::size_t>(len) || !std::feof(f.get())) report("error read");
  bytes.resize(got);
  return bytes;
}

void conversion_helper::handle_slice_sweep_done(std::uint32_t zz, const file_ptr& file) {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  --_sweeps;
  --_busy_pool;
  file->t_sweep_done = clock::now();
  print("handle slice [", _sweeps, "/sweep]: ", zz, " ",
        duration_cast<milliseconds>(file->t_sweep_done - file->t_sweep_start).count(), "ms");
  if (!file->tiled_path.empty()) {
    TULK_INVARIANT(_tiled_dir && "tiled_dir");
    // A cube read still using the old handle must end first, so the switch is left to
    // handle_slice_done. Both handlers run on the loop, so busy_sweep is already cleared below
    // when that one checks it.
    if (file->busy) file->tiled_ready = true;
    else switch_to_tiled(zz, *file);
  }
  TULK_INVARIANT(file->busy_sweep && "file->busy_sweep");
  file->busy_sweep = false;
  // The weight goes only when the sweep is done, so an empty map means that no sweep is waiting or
  // running.
  _sweep_weight.erase(zz);
  // The whole stack is in the accumulator: complete overviews now, not
  // after the next 24 hours.
  if (_sweep_weight.empty() && !_final_volumes) {
    _final_volumes = true;
    upload_downsample();
  }
  upload_cubes();
}

void conversion_helper::handle_cube(const job_id& id, job_ptr job) {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  job->t_compress = clock::now();
  print("compress cube [", _busy_pool, "]: ", id.x, "/", id.y, "/", id.z);
  ++_busy_pool;
  offload(_pool, [this, id, job]() -> std::function<void()> {
    // Moving the voxels out and freeing them right after encoding keeps a raw cube from staying in
    // memory for as long as its job is in the map.
    std::vector<std::uint8_t> voxels = std::move(job->buffer);
    job->buffer = {};
    tulk::mem_file file =
        bps > 8 ? convert_webm(reinterpret_cast<std::uint16_t*>(voxels.data()), cx, cy, cz, _enc)
                : convert_webm(voxels.data(), cx, cy, cz, _enc);
    voxels = {};
    job->encode_ms = duration_cast<milliseconds>(clock::now() - job->t_compress).count();
    return [this, id, job, file] { handle_cube_done(id, job, file); };
  });
}

void conversion_helper::handle_cube_done(const job_id& id, const job_ptr& job, tulk::mem_file file) {
  TULK_INVARIANT(on_loop() && "_ctx.get_executor().running_in_this_thread()");
  --_busy_pool;
  print("handle cube [", _busy_pool, "]: ", id.x, "/", id.y, "/", id.z);
  upload_cube(id, job, std::move(file));
  // The pool place freed above may allow new work, so a scheduling pass follows at once instead of
  // waiting for the timer.
  upload_cubes();
}

// The template bodies are in this file, so both sample types are instantiated here for use from
// other files.
template void conversion_helper::handle_slice_work<std::uint8_t>(const job_id&, std::uint32_t, file_st&, job_st&);
template void conversion_helper::handle_slice_work<std::uint16_t>(const job_id&, std::uint32_t, file_st&, job_st&);
template void conversion_helper::handle_slice_sweep_work<std::uint8_t>(std::uint32_t, file_st&);
template void conversion_helper::handle_slice_sweep_work<std::uint16_t>(std::uint32_t, file_st&);

}  // namespace tulk::convert
