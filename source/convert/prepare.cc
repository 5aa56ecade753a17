/*
 * Builds the work folder of a conversion from a list of TIFF files. prepare_conversion drives one
 * prepare_helper: the calling thread walks the files and their directories and queues each
 * directory as a slice, while worker threads feed a band of it into the shared accumulator. The
 * first real slice fixes the size, sample format and downsample factors and starts the workers.
 * The depth is known only when the scan is over, so the cube size, the cache and the state file
 * come after it. A helper serves one scan, since the flag that ends the workers is not reset.
 */
#include "convert/prepare.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>

#include "convert/loadtiff.hh"
#include "convert/tifftiled.hh"
#include "convert/work-files.hh"
#include "corelib/print.hh"

namespace tulk::convert {
namespace {

// These names stand for slices without a file; state-file.cc tests for the same pair, and the two
// tests have to agree.
bool is_placeholder(const std::string& name) { return name == "BLACK" || name == "WHITE"; }

// Rounds up so that a partial last block counts: 10 by 4 gives 3. b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
std::uint64_t round8(std::uint64_t v) { return (v + 7) / 8 * 8; }

}  // namespace

// Raises one factor per turn. For 1000*1000 with equal resolutions x goes to 2, but 500*1000*1500
// is still too large; then y, now the finer axis, goes to 2 and 500*500*1000 ends the loop with
// 2:2:1.
std::array<std::uint32_t, 3> guess_downsample(std::uint32_t nx, std::uint32_t ny, const std::array<double, 3>& res) {
  std::array<std::uint32_t, 3> ds{1, 1, 1};
  std::uint64_t dnx = nx, dny = ny;
  while (dnx * dny * (dnx + dny) > 0x28000001) {
    const double X = ds[0] * res[0], Y = ds[1] * res[1], Z = ds[2] * res[2];
    // Raising z does not change the tested product; it lets z catch up, so that later turns go
    // back to x or y.
    if (std::min(X, Y) > Z) ++ds[2];
    else if (X > Y) ++ds[1];
    else ++ds[0];
    dnx = ceil_div(nx, ds[0]);
    dny = ceil_div(ny, ds[1]);
  }
  return ds;
}

std::array<std::uint32_t, 3> auto_cube_size(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                            const std::array<double, 3>& res) {
  std::uint64_t W = round8(nx), H = round8(ny), D = round8(nz);
  // A volume that fits becomes a single cube, with its depth left unrounded.
  if (W * H * D <= 0x1000000) return {static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H), nz};
  std::uint64_t ux = 1, uy = 1, uz = 1;
  // A 1000*1000*100 volume with equal resolutions is cut in x, y, x and y again until 336*336*104
  // fits; z was never cut, so the result is 336*336*100.
  do {
    const double EX = W * res[0], EY = H * res[1], EZ = D * res[2];
    if (EZ > std::max(EX, EY)) ++uz;
    else if (EY > EX) ++uy;
    else ++ux;
    W = round8(ceil_div(nx, ux));
    H = round8(ceil_div(ny, uy));
    D = round8(ceil_div(nz, uz));
  } while (W * H * D > 0x1000000);
  return {static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H),
          uz == 1 ? nz : static_cast<std::uint32_t>(D)};
}

void prepare_helper::sched_downsample(const std::string& name, std::uint32_t dir, unsigned workers) {
  std::unique_lock lk(_mu);
  // An error ends the wait as well; the slice is then queued all the same and skipped by the
  // workers.
  _taken.wait(lk, [&] { return schedule.size() - _consumed <= 2 * std::size_t{workers} || _error; });
  schedule.emplace_back(name, dir);
  lk.unlock();
  _work.notify_one();
}

template <class T>
void prepare_helper::downsample(double ratio) {
  std::mt19937 gen;
  try {
    std::random_device dev("/dev/urandom");
    gen.seed(dev());
  } catch (...) {
    // No return here: the worker still enters the loop and helps to drain the queue.
    fail(std::current_exception());
  }
  for (;;) {
    std::unique_lock lk(_mu);
    _work.wait(lk, [&] { return _consumed < schedule.size() || _finished; });
    // The wait ends with an empty queue only once _finished is set, so no further slice can come.
    if (_consumed == schedule.size()) {
      print("handle: finish");
      return;
    }
    // The position in the schedule is the slice number, because the scan adds one entry for each
    // slice it counts in nz.
    const auto z = static_cast<std::uint32_t>(_consumed++);
    // A copy, not a reference: once the mutex is released the scan may grow the vector and move
    // its elements.
    const auto [name, dir] = schedule[z];
    const bool failed = _error != nullptr;
    lk.unlock();
    _taken.notify_all();
    // After an error the rest of the schedule is only drained.
    if (failed || is_placeholder(name)) continue;
    try {
      sample_slice<T>(z, name, dir, ratio, static_cast<std::uint32_t>(gen()));
    } catch (...) {
      fail(std::current_exception());
    }
  }
}

template <class T>
void prepare_helper::sample_slice(std::uint32_t z, const std::string& name, std::uint32_t dir, double ratio,
                                  std::uint32_t r) {
  // The "m" turns off memory mapping of the file.
  Tiff tif(name.c_str(), "rm");
  if (!tif.get()) report("Error opening TIFF file: '", name, "'. Abort.");
  print("handle: ", name);
  if (!TIFFSetDirectory(tif.get(), static_cast<tdir_t>(dir))) report("failed to set directory");
  TileReader tr;
  checkSlice(tif.get(), tr.width, tr.height, tr.spp, tr.bps);
  tr.init<T>(tif.get());
  const std::uint64_t w = tr.tileW, h = tr.tileH;
  // A slice of another size than the first is read only where both overlap.
  const std::uint64_t cols = std::min(tr.width, nx), rows = std::min(tr.height, ny);
  // Picks k whole tile rows, enough for the ratio where they fit, and a random start on a tile
  // row. With 1000 rows, tiles 256 high and ratio 0.5, k is 2 and m is 512; b is then 0 or 256. An
  // image no higher than one tile is read from row 0 to its end.
  std::uint64_t k = 1;
  while (rows * ratio > k * h && (k + 1) * h <= rows) ++k;
  const std::uint64_t m = k * h;
  const std::uint64_t b = m >= rows ? 0 : h * (r % ((rows - m) / h + 1));
  const std::uint64_t end = std::min(rows, b + m);
  std::vector<T> unit(std::size_t{tr.spp} * w * h);
  std::vector<std::uint8_t> scratch;
  for (std::uint64_t y = b; y < end; y += h)
    for (std::uint64_t x = 0; x < cols; x += w) {
      // Cleared for each tile, so that no samples of the previous one remain where the reader
      // fills less than the whole unit.
      std::fill(unit.begin(), unit.end(), T{0});
      tr.reader(tr, tif.get(), scratch, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), unit.data());
      accumulator->update(z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                          static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), unit.data());
    }
  print("///handle: ", name);
}

// The header only declares the template; these are the two sample types first_slice chooses
// between.
template void prepare_helper::downsample<std::uint8_t>(double);
template void prepare_helper::downsample<std::uint16_t>(double);

void prepare_helper::fail(std::exception_ptr e) {
  {
    std::lock_guard g(_mu);
    if (!_error) _error = std::move(e);
  }
  // The scan may be blocked in sched_downsample, and its wait condition has just become true.
  _taken.notify_all();
}

void prepare_helper::finish_workers() {
  print("before sched_fini");
  {
    // Set under the mutex, so that a worker between its test and its sleep cannot miss the wakeup.
    std::lock_guard g(_mu);
    _finished = true;
  }
  _work.notify_all();
  print("after sched_fini");
  for (std::thread& t : _workers) t.join();
  _workers.clear();
  print("joined all");
  // Read without the mutex, as no worker is left to write it. The exchange clears the error before
  // it is thrown.
  if (_error) std::rethrow_exception(std::exchange(_error, nullptr));
}

// Needs nx, ny, spp and bps of the first slice already set. A zero dsx asks for all three factors
// to be guessed.
void prepare_helper::first_slice(const std::array<double, 3>& res, unsigned jobs, double ratio) {
  if (dsx == 0) {
    const auto ds = guess_downsample(nx, ny, res);
    dsx = ds[0];
    dsy = ds[1];
    dsz = ds[2];
  }
  dnx = static_cast<std::uint32_t>(ceil_div(nx, dsx));
  dny = static_cast<std::uint32_t>(ceil_div(ny, dsy));
  if (bps > 16) report("unsuported bps");
  accumulator = bps > 8 ? dshelper::create_u16() : dshelper::create_u8();
  // The depth is known once the scan has ended (set_depth).
  accumulator->set_geometry({.nx = nx, .ny = ny, .nz = 0, .spp = spp, .dx = dsx, .dy = dsy, .dz = dsz});
  // The threads start last because they read bps, nx, ny and the accumulator without the mutex;
  // these must not change from here on.
  for (unsigned j = 0; j < jobs; ++j)
    _workers.emplace_back([this, ratio] {
      if (bps > 8) downsample<std::uint16_t>(ratio);
      else downsample<std::uint8_t>(ratio);
    });
}

void prepare_helper::scan_file(const std::string& name, std::size_t index, const std::array<double, 3>& res,
                               unsigned jobs, double ratio) {
  Tiff tif(name.c_str(), "r");
  if (!tif.get()) report("Error opening TIFF file: '", name, "'. Abort.");
  std::uint32_t dir = 0;
  do {
    std::uint32_t w = 0, h = 0;
    std::uint16_t s = 0, b = 0;
    checkSlice(tif.get(), w, h, s, b);
    // Until the accumulator exists no real slice has been seen; placeholders before this one have
    // only raised nz.
    if (!accumulator) {
      nx = w;
      ny = h;
      spp = s;
      bps = b;
      first_slice(res, jobs, ratio);
    } else {
      // Another size is only worth a warning, since sample_slice clips to the overlap; another
      // sample format stops the scan.
      if (w != nx || h != ny) {
        print("Inconsistant width/height among slices:", index, ": ", name);
        std::cerr << "WARN: slice " << nz << " (" << name << ") is " << w << '*' << h << ", not " << nx << '*' << ny
                  << '\n';
      }
      if (s != spp) report("Inconsistant number of spp among slices.");
      if (b != bps) report("Inconsistant number of bits per channel among slices.");
    }
    sched_downsample(name, dir, jobs);
    ++nz;
    ++dir;
    {
      std::lock_guard g(_mu);
      // Returns quietly: the worker's error is thrown later by finish_workers.
      if (_error) return;
    }
  } while (TIFFReadDirectory(tif.get()));
}

void prepare_helper::scan_files(const std::vector<std::string>& files, double rx, double ry, double rz,
                                unsigned jobs, double ratio) {
  // Applies to the whole process: libtiff prints no warnings from here on.
  TIFFSetWarningHandler(nullptr);
  const std::array<double, 3> res{rx, ry, rz};
  // Workers are joined on every path, the scan's own errors included.
  struct joiner {
    prepare_helper& h;
    // Does nothing after a regular finish, which empties _workers. While another exception
    // unwinds, a worker's error is dropped, because a throw from here would end the program.
    ~joiner() {
      if (h._workers.empty()) return;
      try {
        h.finish_workers();
      } catch (...) {
      }
    }
  } guard{*this};
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (is_placeholder(files[i])) {
      // The large worker count lifts the limit to 131070 pending entries: placeholders ahead of
      // the first real slice are queued while no worker runs yet.
      sched_downsample(files[i], 0, 0xffff);
      ++nz;
    } else {
      scan_file(files[i], i, res, jobs, ratio);
    }
    std::lock_guard g(_mu);
    if (_error) break;
  }
  // Also reached when the list holds nothing but placeholders, which give no image size.
  if (!accumulator) report("No input files specified.");
  finish_workers();
  dnz = static_cast<std::uint32_t>(ceil_div(nz, dsz));
  accumulator->set_depth(nz);
}

void prepare_helper::write_state(const std::filesystem::path& workdir, double rx, double ry, double rz) {
  accumulator->writecache(workdir / "downsample", true);
  std::ostringstream os;
  os << "sizes " << nx << ':' << ny << ':' << nz << "\nspp " << spp << "\nbps " << bps << "\ncubesizes " << cx << ':'
     << cy << ':' << cz << "\nresolution " << rx << ':' << ry << ':' << rz << "\ndownsample " << dsx << ':' << dsy
     << ':' << dsz << '\n';
  // The directory comes before the name, so a name may itself contain colons: the reader splits at
  // the first one.
  for (const auto& [name, dir] : schedule) os << "file " << dir << ':' << name << '\n';
  const std::string text = os.str();
  // The text goes to a temporary file that replaces "state" only after it has been synced and
  // closed without error, so a failed write leaves an earlier state file alone.
  const std::filesystem::path path = workdir / "state", tmp = temp_name(path);
  // Mode 0600: the log will hold the upload token.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) report("failed to open state file");
  // The mode given to open counts only for a file it creates; a leftover temporary file would keep
  // its old one.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after an earlier failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    report("failed to save state file");
  }
  replace_with(tmp, path, "failed to save state file");
}

void prepare_helper::print_info(double rx, double ry, double rz, std::ostream& os) const {
  os << "Input images: " << bps << " bit, " << spp << (spp > 1 ? " channels, " : " channel, ") << nx << '*' << ny
     << '*' << nz << " voxels (" << nx * rx << '*' << ny * ry << '*' << nz * rz << " \u00b5m\u00b3)\n";
  os << "Output cubes: " << bps << " bit, " << cx << '*' << cy << '*' << cz << " voxels (" << rx * cx << '*'
     << cy * ry << '*' << cz * rz << " \u00b5m\u00b3)\n";
  os << "Downsampled volume [MIP/MEAN]: " << dnx << '*' << dny << '*' << dnz << " voxels (factors " << dsx << ':'
     << dsy << ':' << dsz << ")\n";
  // The first factor is widened so that the product is computed in 64 bits. Channels are not
  // counted: the sizes are those of one channel.
  const std::uint64_t bits = std::uint64_t{cx} * cy * cz * bps, bytes = bits / 8;
  if (27 * bytes > 0x40000000)
    os << "WARN: Output cubes might be too big! (" << 27 * bytes / (1ull << 30) << " GiB for 3*3*3 cubes)\n";
  // The limit is 4 MiB: a cube of 128*128*128 voxels at 8 bits has 2 MiB and gets the warning.
  if (bits < 0x2000000) os << "WARN: Output cubes might be too small! (" << bytes / (1ull << 20) << " MiB per cube)\n";
}

void prepare_conversion_plugin(SplitArgs&, const std::filesystem::path&, unsigned, std::uint64_t) {}

void prepare_conversion(SplitArgs& args, const std::filesystem::path& workdir, unsigned jobs, std::uint64_t budget) {
  if (!args.plugin.empty()) {
    prepare_conversion_plugin(args, workdir, jobs, budget);
    return;
  }
  std::filesystem::create_directories(workdir);
  prepare_helper p;
  p.dsx = args.downsample_factor[0];
  p.dsy = args.downsample_factor[1];
  p.dsz = args.downsample_factor[2];
  const auto& r = args.resolution;
  p.scan_files(args.files, r[0], r[1], r[2], jobs, args.downsample_ratio);
  // A zero first size asks for the automatic choice, which needs the depth and therefore the
  // finished scan.
  const auto cube = args.cube_size[0] ? args.cube_size : auto_cube_size(p.nx, p.ny, p.nz, r);
  p.cx = cube[0];
  p.cy = cube[1];
  p.cz = cube[2];
  p.write_state(workdir, r[0], r[1], r[2]);
  p.print_info(r[0], r[1], r[2], std::cerr);
}

}  // namespace tulk::convert
