/*
 * Decodes the whole stream during construction and keeps its luma planes in memory, one z slice of
 * a 16-bit cube per output picture. probe() reads the file, splits it and runs decode(), and
 * announces the cube's size only once the size check has passed. do_load() needs neither file nor
 * decoder; it copies the planes out using the caller's strides.
 */
#include "corelib/detail/cube-loader-hevc.hh"

#include <bit>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "corelib/detail/cube-loader-hevc-decoder.hh"
#include "corelib/detail/cube-loader-hevc-nal.hh"
#include "corelib/streambuf.hh"

static_assert(std::endian::native == std::endian::little, "planes are kept as little-endian words");

HevcLoader::HevcLoader(tulk::Streambuf& file) : tulk::cube_loader(file) {
  try {
    _probed = probe();
  } catch (const std::bad_alloc&) {
    _planes.clear();
  }
}

bool HevcLoader::probe() {
  std::vector<std::uint8_t> stream;
  try {
    char chunk[65536];
    for (std::streamsize got; (got = _file.sgetn(chunk, sizeof chunk)) > 0;) stream.insert(stream.end(), chunk, chunk + got);
  } catch (const std::exception&) {
    return false;
  }
  const std::vector<hevc_bytes> units = hevc_split_annexb(stream);
  // A stream without units is a valid cube of size 0, for which do_load() copies nothing.
  if (units.empty()) {
    set_info(tulk::cube_type::u16, {0, 0, 0});
    return true;
  }
  if (!decode(units)) {
    _planes.clear();
    return false;
  }
  const std::array<std::int64_t, 3> sizes{static_cast<std::int64_t>(_plane_width),
                                          static_cast<std::int64_t>(_plane_height),
                                          static_cast<std::int64_t>(_planes.size())};
  if (tulk::check_cube_sizes(sizes, 2) != tulk::cube_sizes_check::ok) return false;
  set_info(tulk::cube_type::u16, {static_cast<std::int32_t>(sizes[0]), static_cast<std::int32_t>(sizes[1]),
                                  static_cast<std::int32_t>(sizes[2])});
  return true;
}

bool HevcLoader::decode(const std::vector<hevc_bytes>& units) {
  hevc_field_scan fields;
  hevc_decoder dec;
  for (hevc_bytes nal : units) {
    if (hevc_nal_type(nal) == hevc_nal_eos) continue;
    fields.add(nal);
    // Tested before the push, and since pushing only queues, no picture has been decoded when a
    // field stream is rejected.
    if (fields.field_coded()) {
      std::fputs("err 4\n", stderr);
      return false;
    }
    if (!dec.push(nal)) return false;
  }
  std::uint64_t kept = 0;
  return dec.finish([&](const hevc_picture& p) {
    // Above 8 bits each sample takes two bytes, which the row copy below relies on; with 8-bit
    // rows it would read too far.
    if (p.bits <= 8) {
      std::fputs("err not 16bit\n", stderr);
      return false;
    }
    if (p.width <= 0 || p.height <= 0) {
      std::printf("\nWarning: writing %d x %d luma sample output picture!", p.width, p.height);
      return false;
    }
    const auto w = static_cast<std::uint64_t>(p.width), h = static_cast<std::uint64_t>(p.height);
    if (_planes.empty()) {
      _plane_width = w;
      _plane_height = h;
    }
    // Every slice is copied with the first plane's size.
    if (w != _plane_width || h != _plane_height) return false;
    // The running total is checked before the plane is allocated; a 1024 x 1024 picture adds
    // 2097152 bytes.
    kept += w * h * 2;
    if (kept > tulk::max_cube_bytes) return false;
    auto& plane = _planes.emplace_back(w * h * 2);
    // Copies row by row because the library's rows may be padded, while the kept plane is packed.
    for (std::uint64_t y = 0; y < h; ++y)
      std::memcpy(plane.data() + y * w * 2, p.luma + static_cast<std::int64_t>(y) * p.stride, w * 2);
    return true;
  });
}

void HevcLoader::do_load(char* buf, std::int64_t ystride, std::int64_t zstride) {
  if (!_probed) return;
  // Source rows are packed, destination rows are not: for a plane 4 wide and ystride 16, row 2
  // moves from byte 16 to byte 32 of its slice.
  const std::uint64_t row = _plane_width * 2;
  for (std::size_t k = 0; k < _planes.size(); ++k)
    for (std::uint64_t y = 0; y < _plane_height; ++y)
      std::memcpy(buf + static_cast<std::int64_t>(k) * zstride + static_cast<std::int64_t>(y) * ystride,
                  _planes[k].data() + y * row, row);
}

std::unique_ptr<tulk::cube_loader> tulk::make_cube_loader_hevc(Streambuf& file) {
  return std::make_unique<HevcLoader>(file);
}
