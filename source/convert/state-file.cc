/*
 * Reloads a conversion from its work folder and appends to its log. load_state splits the state
 * file into keys and values and hands them to read_line, which fills the geometry, the slice list
 * and the table of cube jobs. It then checks the header, loads the accumulator's cache and works
 * out from that, and from the tiled copies on disk, what each slice still lacks. The stream stays
 * open and append_record writes to its end, so load_state has to run first, and a new record must
 * be a line that read_line accepts.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <unordered_set>

#include "convert/conversion-helper.hh"
#include "corelib/print.hh"

namespace tulk::convert {

// The record lock on the whole state file, released with the last holder.
struct conversion_helper::state_lock {
  int fd;
  ~state_lock() {
    // The zeroed start and length mean the whole file, however far it grows.
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &fl);
  }
};

namespace {

// The header lines every state file holds, as bits of `seen`.
constexpr const char* header_keys[] = {"sizes", "spp", "bps", "cubesizes", "resolution", "downsample"};

// Has to match the test in prepare.cc, which writes these names as ordinary "file" lines.
bool is_placeholder(const std::string& name) { return name == "BLACK" || name == "WHITE"; }

// "a:b:c" of unsigned decimals, nothing else.
bool parse_triple(const std::string& v, std::uint32_t (&out)[3]) {
  const char* p = v.data();
  const char* end = p + v.size();
  for (int i = 0; i < 3; ++i) {
    // The end is tested before the colon is read, so "1:2" fails here, while "1:2:3:" fails at the
    // final comparison.
    if (i && (p == end || *p++ != ':')) return false;
    auto [q, ec] = std::from_chars(p, end, out[i]);
    if (ec != std::errc{} || q == p) return false;
    p = q;
  }
  return p == end;
}

// strtod needs the terminating zero, hence c_str; a value that ends too early fails because that
// zero is not a colon.
bool parse_floats(const std::string& v, std::array<double, 3>& out) {
  const char* p = v.c_str();
  for (int i = 0; i < 3; ++i) {
    if (i && *p++ != ':') return false;
    char* q;
    out[i] = std::strtod(p, &q);
    if (q == p) return false;
    p = q;
  }
  return *p == 0;
}

template <class N>
bool parse_number(const std::string& v, N& out) {
  auto [q, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc{} && q == v.data() + v.size();
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Members are initialised in the order of their declaration, not of this list: _jobs has to be
// declared before _pool, and _ctx and _server before _net.
conversion_helper::conversion_helper(std::optional<std::filesystem::path> tiled_dir, unsigned jobs,
                                     ServerArgs server)
    : _tiled_dir(std::move(tiled_dir)),
      _jobs(std::max(jobs, 1u)),
      _server(std::move(server)),
      _pool(_jobs),
      _net(_ctx, _server.host, std::to_string(_server.port)) {}

conversion_helper::~conversion_helper() {
  _pool.join();
  _pool_io.join();
  _pool_work.reset();
  // Goes before fclose, because the destructor of state_lock calls fcntl on the stream's
  // descriptor.
  _lock.reset();
  if (_state) std::fclose(_state);
}

// An empty _tiled_dir puts the copy beside its source. Directory 0 of a/s.tif gives a/s-tiled.tif,
// directory 2 gives a/s-tiled-2.tif. Callers must have checked that _tiled_dir is set.
std::filesystem::path conversion_helper::get_tiled_path(const std::filesystem::path& path, std::uint32_t dir) const {
  assert(_tiled_dir && "tiled_dir");
  std::filesystem::path out = _tiled_dir->empty() ? path.parent_path() : *_tiled_dir;
  std::string name = path.stem().string() + "-tiled";
  if (dir != 0) name += "-" + std::to_string(dir);
  out /= name + path.extension().string();
  assert(out != path && "path!=outpath");
  return out;
}

void conversion_helper::read_line(const std::string& key, const std::string& value, unsigned& seen) {
  const auto* k = std::find_if(std::begin(header_keys), std::end(header_keys),
                               [&](const char* h) { return key == h; });
  // The bit is set before the value is parsed, which does no harm: a bad value throws and ends the
  // load.
  if (k != std::end(header_keys)) seen |= 1u << (k - std::begin(header_keys));
  std::uint32_t t[3];
  if (key == "sizes" || key == "cubesizes" || key == "downsample") {
    if (!parse_triple(value, t)) report("failed to parse ", key);
    auto set = [&](std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) { a = t[0], b = t[1], c = t[2]; };
    if (key == "sizes") set(nx, ny, nz);
    else if (key == "cubesizes") set(cx, cy, cz);
    else set(dsx, dsy, dsz);
  } else if (key == "resolution") {
    if (!parse_floats(value, resolution)) report("failed to parse resolution");
  } else if (key == "spp" || key == "bps") {
    if (!parse_number(value, key == "spp" ? spp : bps)) report("failed to parse ", key);
  } else if (key == "file") {
    std::uint32_t dir;
    auto [q, ec] = std::from_chars(value.data(), value.data() + value.size(), dir);
    // Splits at the first colon only, so "0:a:b.tif" is directory 0 of "a:b.tif".
    if (ec != std::errc{} || q == value.data() || q == value.data() + value.size() || *q != ':')
      report("failed to parse filename");
    slices.push_back({std::string(q + 1, value.data() + value.size()), dir, {}});
  } else if (key == "token") {
    token = value;
  } else if (key == "cube-needed" || key == "cube-ready") {
    job_id id;
    if (!id.parse(value)) report("failed to parse cube");
    auto [it, fresh] = jobs_table.try_emplace(id);
    job_entry& e = it->second;
    if (key == "cube-ready") {
      // The flag marks a cube whose ready line came before its needed line. That later line clears
      // the flag and, with state 2, keeps the cube out of `needed`. In the usual order the cube
      // enters `needed` first and stays there with state 2, so readers of the list have to look at
      // the state.
      if (fresh) e.flag = true;
      e.state = 2;
      return;
    }
    if (fresh) {
      needed.push_back(id);
    } else if (e.flag) {
      e.flag = false;
      if (e.state != 2) needed.push_back(id);
    }
    // Takes repeated lines too, whereas `needed` gets a cube once at most.
    _replayed_needed.push_back(id);
  } else if (key == "downsample-ready") {
    std::uint64_t n;
    auto [q, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || q == value.data()) report("failed to parse downsample-ready");
    // "7:avg" sets avg_version to 7; "7:mip" and a bare "7" both set mip_version. The last line of
    // each kind wins.
    const std::string rest(q, value.data() + value.size());
    if (rest == ":avg") avg_version = n;
    else if (rest.empty() || rest[0] != ':' || rest == ":mip") mip_version = n;
    else report("failed to parse downsample-ready");
  } else if (key == "plugin") {
    plugin = value;
  } else {
    report("unknown line");
  }
}

void conversion_helper::load_state(const std::filesystem::path& dir) {
  workdir = dir;
  std::cerr << "loading state..." << std::flush;
  const std::filesystem::path path = dir / "state";
  // "r+" allows reading and writing but creates nothing, so a folder without a state file is an
  // error.
  _state = std::fopen(path.c_str(), "r+");
  if (!_state) report("failed to open log file");
  {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(::fileno(_state), F_SETLK, &fl) != 0) report("failed to lock log file");
    _lock = std::make_shared<state_lock>(state_lock{::fileno(_state)});
  }
  unsigned seen = 0;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, _state)) {
    std::size_t len = std::strlen(buf);
    // A line has to fit into 1023 bytes with its line feed. A longer one stops the load, as does a
    // last line that was cut off before its line feed.
    if (len == 0 || buf[len - 1] != '\n') report("failed to read a valid line");
    buf[--len] = 0;
    const char* p = buf;
    const char* key_end = p;
    while (*key_end && !std::isspace(static_cast<unsigned char>(*key_end))) ++key_end;
    // Blanks before the value are skipped, those at its end are kept, as they may belong to a file
    // name.
    const char* v = key_end;
    while (*v && std::isspace(static_cast<unsigned char>(*v))) ++v;
    const std::string key(p, key_end), value(v, static_cast<const char*>(buf + len));
    read_line(key, value, seen);
    // Nothing after this line is read, and the checks, the accumulator and the job tables below
    // are all left out.
    if (key == "plugin") {
      std::cerr << "  USING PLUGIN\n";
      return;
    }
  }
  if (std::ferror(_state)) report("failed to read line");
  // C requires a positioning call between reading and writing on one stream; this one also puts
  // new records at the end.
  if (std::fseek(_state, 0, SEEK_END) != 0) report("failed to seek");
  if (std::ftell(_state) < 0) report("failed to get pos");

  // A damaged header must not lead to a division by zero or a slice list
  // shorter than the volume.
  for (std::size_t i = 0; i < std::size(header_keys); ++i)
    if (!(seen & (1u << i))) report("state file lacks ", header_keys[i]);
  if (!nx || !ny || !nz) report("bad sizes");
  if (!cx || !cy || !cz) report("bad cubesizes");
  if (!dsx || !dsy || !dsz) report("bad downsample");
  if (!spp) report("bad spp");
  if (slices.size() != nz) report("state file lists ", slices.size(), " files for ", nz, " slices");

  dnx = static_cast<std::uint32_t>(ceil_div(nx, dsx));
  dny = static_cast<std::uint32_t>(ceil_div(ny, dsy));
  dnz = static_cast<std::uint32_t>(ceil_div(nz, dsz));
  if (bps > 16) report("unsuported bps");
  // The same choice by bps as in first_slice, so the cache is read by the kind of accumulator that
  // wrote it.
  accumulator = bps > 8 ? dshelper::create_u16() : dshelper::create_u8();
  accumulator->set_geometry({.nx = nx, .ny = ny, .nz = nz, .spp = spp, .dx = dsx, .dy = dsy, .dz = dsz});
  accumulator->loadcache(dir / "downsample", nz);

  start_time = std::chrono::steady_clock::now();
  if (const char* s = std::getenv("TULK_SWEEP")) sweep_limit = static_cast<int>(std::strtol(s, nullptr, 10));
  _t_cache = start_time;
  _feed_locks = std::make_unique<std::mutex[]>(nz);
  // Two slices must never write one tiled copy.
  // Nor overwrite a slice of the stack.
  std::unordered_map<std::string, std::uint32_t> copies;
  std::unordered_set<std::string> own;
  // Makes "a/../s.tif" and "s.tif" equal by their text alone; symbolic links are not resolved.
  const auto key = [](const std::filesystem::path& p) { return std::filesystem::absolute(p).lexically_normal().string(); };
  if (_tiled_dir)
    for (const slice_entry& s : slices)
      if (!is_placeholder(s.name)) own.insert(key(s.name));

  for (std::uint32_t i = 0; i < nz; ++i) {
    // Every slice is queued, placeholders included; slice_table below gets only those with work
    // left.
    slice_queue.push_back(i);
    slice_entry& s = slices[i];
    // BLACK and WHITE name no file: nothing to open, tile or sample.
    if (is_placeholder(s.name)) continue;
    unsigned m = 0;
    if (_tiled_dir) {
      const std::filesystem::path t = get_tiled_path(s.name, s.dir);
      if (own.count(key(t))) report("the tiled copy of slice ", i, " (", s.name, ") would replace the slice ", t.string());
      // With one common folder, x/s.tif and y/s.tif would both become s-tiled.tif.
      if (auto [at, fresh] = copies.try_emplace(key(t), i); !fresh)
        report("slices ", at->second, " (", slices[at->second].name, ") and ", i, " (", s.name,
               ") would share the tiled copy ", t.string());
      std::error_code ec;
      // Does not follow links, so even a dangling link counts as an existing copy. The source file
      // is looked for only when there is no copy.
      if (std::filesystem::exists(std::filesystem::symlink_status(t, ec))) {
        s.tiled_path = t;
      } else {
        if (!std::filesystem::exists(s.name, ec)) report("file missing");
        m = 100;
      }
    }
    // 100 stands for a missing tiled copy and 1 for missing samples, so 101 means both and 0
    // leaves the slice out of the table.
    const unsigned pending = accumulator->finished(i) ? m : m + 1;
    if (pending) slice_table[i] = pending;
  }
  std::random_device dev("/dev/urandom");
  std::shuffle(slice_queue.begin(), slice_queue.end(), dev);
  build_jobs();
  std::cerr << "  DONE\n";
}

// The caller supplies the line feed, without which the next load would fail. The flush hands the
// record to the system, where it outlives this process; sync also waits for the disk.
void conversion_helper::append_record(const std::string& record, bool sync) {
  if (std::fputs(record.c_str(), _state) < 0) report("failed to write log");
  if (std::fflush(_state) != 0) report("failed to flush");
  if (sync && ::fsync(::fileno(_state)) != 0) report("failed to sync");
}

void resume_conversion_plugin(const std::filesystem::path&, unsigned, std::uint64_t, ServerArgs&&) {}

}  // namespace tulk::convert
