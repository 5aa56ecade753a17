// The NRRD writer.
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "corelib/cube.hh"
#include "corelib/file-util.hh"
#include "corelib/print.hh"

namespace tulk {

namespace {

// Writes a voxel block as NRRD: text header, blank line, then the rows, raw or gzip-compressed.
// The constructor writes the magic line at once and finish_impl all the rest, so one nrrd_output
// makes one file and its stream must live until then. save_impl runs the same path on a temporary
// file, which it syncs and renames over the target, so a failed write leaves the old file in
// place.
constexpr const char* kCreatedBy = "Created by Tulk 1.1.0.11";
constexpr std::streamsize kGzipBuffer = 4096;

// The header lines after the type line. Formatted in the classic locale,
// whatever the caller's stream is imbued with.
std::string header_rest(bool gzip, std::array<std::uint32_t, 3> sizes, const std::array<double, 9>* direction) {
  static constexpr std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::array<double, 9>& d = direction ? *direction : identity;
  std::ostringstream h;
  h.imbue(std::locale::classic());
  h << "encoding: " << (gzip ? "gzip" : "raw") << "\n"
    << "dimension: 3\n"
    << "sizes: " << sizes[0] << " " << sizes[1] << " " << sizes[2] << "\n"
    << "space: right-anterior-superior\n"
    << "space directions:";
  for (int a = 0; a < 3; a++) h << " (" << d[a * 3] << "," << d[a * 3 + 1] << "," << d[a * 3 + 2] << ")";
  // The empty line ends the header; the body starts right after it.
  h << "\nendian: little\n\n";
  return h.str();
}

// Padding that the strides leave between rows is skipped, so the body is row x sizes[1] x sizes[2]
// bytes. Write errors on a plain stream are not seen here; finish_impl tests the stream
// afterwards.
template <class Sink>
void write_rows(Sink& out, const char* data, std::uint64_t row, std::array<std::uint32_t, 3> sizes,
                std::uint64_t ystride, std::uint64_t zstride) {
  if (row == 0 || sizes[1] == 0) return;  // no empty rows to visit
  for (std::uint32_t z = 0; z < sizes[2]; z++)
    for (std::uint32_t y = 0; y < sizes[1]; y++)
      out.write(data + z * zstride + y * ystride, static_cast<std::streamsize>(row));
}

// The caller's stream as the end of the gzip chain. A short write throws:
// the compressor would otherwise retry a sink that takes nothing forever.
class checked_sink {
 public:
  using char_type = char;
  using category = boost::iostreams::sink_tag;

  explicit checked_sink(std::ostream& os) : _os(&os) {}
  std::streamsize write(const char* s, std::streamsize n) {
    if (!_os->write(s, n)) throw std::ios_base::failure("write");
    return n;
  }

 private:
  // Boost keeps its own copy of the sink; through the pointer the copies share the caller's
  // stream.
  std::ostream* _os;
};

}  // namespace

nrrd_output::nrrd_output(std::ostream& os, bool gzip) : _os(&os), _gzip(gzip) { os << "NRRD0004\n"; }

void nrrd_output::finish_impl(const void* data, cube_type type, std::array<std::uint32_t, 3> sizes,
                              std::uint64_t ystride, std::uint64_t zstride, const std::array<double, 3>*,
                              const std::array<double, 9>* direction) {
  std::ostream& os = *_os;
  os << "# " << kCreatedBy << "\n";
  if (!os) report("Failed to write header.");
  if (type == cube_type::unknown) throw std::logic_error("Unknown cube type.");
  // Null for a type without an NRRD name. The magic and comment lines are already in the stream by
  // then.
  const char* name = cube_type_nrrd_name(type);
  if (!name) report("cube type not supported");
  os << "type: " << name << "\n" << header_rest(_gzip, sizes, direction);
  if (!os) report("Failed to write header.");

  const char* bytes = static_cast<const char*>(data);
  std::uint64_t row = std::uint64_t{cube_type_bytes(type)} * sizes[0];
  if (!_gzip) {
    write_rows(os, bytes, row, sizes, ystride, zstride);
    // Pushes buffered bytes out now, so that their failure shows in the test at the end.
    os.flush();
  } else {
    namespace io = boost::iostreams;
    try {
      io::filtering_ostream chain;
      // Level 4, with empty name and comment and a zero time, so the gzip header carries no date
      // that would make equal blocks differ.
      chain.push(io::gzip_compressor(io::gzip_params(4, io::gzip::deflated, 15, 8, io::gzip::default_strategy, "", "", 0),
                                     kGzipBuffer));
      chain.push(checked_sink(os));
      write_rows(chain, bytes, row, sizes, ystride, zstride);
      // Flushes the compressor and writes the trailer.
      chain.reset();
    } catch (const std::exception&) {
      report("Failed to write body.");
    }
  }
  if (!os) report("Failed to write body.");
}

void nrrd_output::finish(const cube& c, const affine_xform* xform) {
  finish_impl(c.data(), c.type(), c.sizes(), c.ystride(), c.zstride(), xform ? &xform->origin : nullptr,
              xform ? &xform->direction : nullptr);
}

void nrrd_output::save_impl(const std::string& path, const void* data, cube_type type,
                            std::array<std::uint32_t, 3> sizes) {
  // A fresh name next to the target, so the rename stays in one file system;
  // created with the usual mode, as the umask allows.
  static std::atomic<unsigned> serial{0};
  // The process id separates processes, the counter separates saves within one: "a.nrrd" may
  // become "a.nrrd.tmp-4242-0".
  std::string tmp = str_glue(path, ".tmp-", ::getpid(), "-", serial++).str();
  // O_EXCL makes an existing name an error instead of overwriting it. A failure here leaves
  // nothing to remove, so it stays outside the try.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) report("failed to open file for write");
  ::close(fd);
  try {
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      if (!f) report("failed to open file for write");
      nrrd_output out(f, true);
      // The data must be packed without gaps: 100 x 50 voxels of two bytes give strides of 200 and
      // 10000.
      std::uint64_t ystride = std::uint64_t{cube_type_bytes(type)} * sizes[0];
      out.finish_impl(data, type, sizes, ystride, ystride * sizes[1], nullptr, nullptr);
      // Closed by hand because the destructor would hide a failure of the last flush.
      f.close();
      if (!f) report("Failed to write body.");
    }
    // Synced before the rename, so that after a crash the target's name does not point to
    // half-written data.
    fsync_file(tmp.c_str());
    if (std::rename(tmp.c_str(), path.c_str()) != 0) report("rename(): ", std::strerror(errno));
  } catch (...) {
    std::remove(tmp.c_str());
    throw;
  }
}

}  // namespace tulk
