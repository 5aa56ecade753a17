/*
 * Writes the stack to a temporary file beside the target, pulling one slice at a time from the
 * callback, then closes, syncs and renames it. The order matters: the rename comes last, so the
 * target name never shows a partly written stack. The helpers throw short messages, and
 * write_tiff_stack adds the path to them.
 */
#include "demo/tiff-stack.hh"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tulk::demo {
namespace {

struct tiff_closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Picks the largest listed strip height that divides the slice height, so no strip is short: 512
// gives 16, 100 gives 4, an odd height 1.
std::uint32_t strip_rows(std::uint32_t height) {
  for (std::uint32_t r : {16u, 8u, 4u, 2u})
    if (height % r == 0) return r;
  return 1;
}

void write_pages(TIFF* tif, volume_size size, const std::function<std::vector<std::uint16_t>(std::uint32_t)>& slice) {
  const std::uint32_t rows = strip_rows(size.y);
  for (std::uint32_t z = 0; z < size.z; ++z) {
    std::vector<std::uint16_t> samples = slice(z);
    // The strip pointers below run over size.x * size.y samples; a shorter vector would be read
    // past its end.
    if (samples.size() != std::size_t{size.x} * size.y) throw std::runtime_error("slice of the wrong size");
    // The tags are set again for each page because TIFFWriteDirectory starts a fresh directory.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, size.x) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, size.y) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows) && TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
              TIFFSetField(tif, TIFFTAG_PAGENUMBER, z, size.z);
    const tsize_t strip_bytes = static_cast<tsize_t>(std::size_t{size.x} * rows * 2);
    for (std::uint32_t s = 0; ok && s * rows < size.y; ++s)
      ok = TIFFWriteEncodedStrip(tif, s, samples.data() + std::size_t{s} * rows * size.x, strip_bytes) ==
           strip_bytes;
    if (!ok || !TIFFWriteDirectory(tif)) throw std::runtime_error("failed to write slice " + std::to_string(z));
  }
}

// libtiff's descriptor is closed by now, so the file is opened again; fsync acts on the file, not
// just on writes made through this descriptor.
void sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("failed to sync");
}

}  // namespace

void write_tiff_stack(const std::string& path, volume_size size,
                      const std::function<std::vector<std::uint16_t>(std::uint32_t z)>& slice) {
  const std::string temp = path + "-temp";
  TIFFSetWarningHandler(nullptr);
  try {
    // BigTIFF once the pages could pass the classic format's 4 GiB.
    const bool big = std::uint64_t{size.x} * size.y * size.z * 2 > (std::uint64_t{1} << 31);
    // The default 512:512:128 holds 67108864 sample bytes and stays classic.
    std::unique_ptr<TIFF, tiff_closer> tif(TIFFOpen(temp.c_str(), big ? "w8" : "w"));
    if (!tif) throw std::runtime_error("cannot open file");
    write_pages(tif.get(), size, slice);
    if (TIFFFlush(tif.get()) != 1) throw std::runtime_error("failed to flush");
    // TIFFClose reports no error, hence the checked flush before it. The file must be closed
    // before it is synced.
    tif.reset();
    sync_file(temp);
    if (std::rename(temp.c_str(), path.c_str()) != 0) throw std::runtime_error("failed to rename");
  } catch (const std::exception& e) {
    // Unwinding has already closed the TIFF handle.
    std::remove(temp.c_str());
    throw std::runtime_error(std::string(e.what()) + ": " + path);
  }
}

}  // namespace tulk::demo
