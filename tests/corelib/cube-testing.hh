// Helpers of the image cube tests: streams over bytes, loading a file into
// a block and back into packed bytes, writing NRRD into a string, test
// volumes, and V3D files built byte by byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "corelib/cube-loader.hh"
#include "corelib/cube.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"

namespace cube_testing {

using sizes3 = std::array<std::uint32_t, 3>;

inline std::unique_ptr<tulk::Streambuf> mem_stream(const std::string& bytes) {
  tulk::mutable_mem_file f;
  f.append(bytes);
  return tulk::make_streambuf(tulk::mem_file(std::move(f)));
}

// Voxels without row padding, x fastest.
struct volume {
  tulk::cube_type type = tulk::cube_type::unknown;
  sizes3 sizes{};
  std::string bytes;
  bool operator==(const volume&) const = default;
};

// n reproducible bytes.
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline volume random_volume(tulk::cube_type type, sizes3 sizes, std::uint64_t seed = 1) {
  std::size_t n = std::size_t{tulk::cube_type_bytes(type)} * sizes[0] * sizes[1] * sizes[2];
  return {type, sizes, random_bytes(n, seed)};
}

// A block holding the volume (padded rows).
inline tulk::cube to_cube(const volume& v) {
  tulk::cube c(v.type, v.sizes);
  std::size_t row = std::size_t{tulk::cube_type_bytes(v.type)} * v.sizes[0];
  for (std::uint32_t z = 0; z < v.sizes[2]; z++)
    for (std::uint32_t y = 0; y < v.sizes[1]; y++)
      std::copy_n(v.bytes.data() + (z * v.sizes[1] + y) * row, row, c.data() + z * c.zstride() + y * c.ystride());
  return c;
}

inline volume from_cube(const tulk::cube& c) {
  volume v{c.type(), c.sizes(), {}};
  std::size_t row = std::size_t{tulk::cube_type_bytes(c.type())} * v.sizes[0];
  if (row == 0 || v.sizes[1] == 0) return v;
  for (std::uint32_t z = 0; z < v.sizes[2]; z++)
    for (std::uint32_t y = 0; y < v.sizes[1]; y++) v.bytes.append(c.data() + z * c.zstride() + y * c.ystride(), row);
  return v;
}

// Loads through the loader into a block of its type and sizes.
inline volume load(tulk::cube_loader& loader) {
  auto s = loader.sizes();
  tulk::cube c(loader.type(), {static_cast<std::uint32_t>(s[0]), static_cast<std::uint32_t>(s[1]),
                               static_cast<std::uint32_t>(s[2])});
  loader.load(c.data(), static_cast<std::int64_t>(c.ystride()), static_cast<std::int64_t>(c.zstride()));
  return from_cube(c);
}

// A file's bytes loaded by the loader its name selects.
inline volume load_file_bytes(const std::string& name, const std::string& bytes) {
  auto sb = mem_stream(bytes);
  auto loader = tulk::make_cube_loader(name, *sb);
  if (!loader) throw std::runtime_error("no loader for " + name);
  return load(*loader);
}

// What nrrd_output writes for the volume (through a block, so padded rows
// are exercised).
inline std::string nrrd_bytes(const volume& v, bool gzip, const std::array<double, 9>* direction = nullptr) {
  std::ostringstream os;
  tulk::nrrd_output out(os, gzip);
  tulk::cube c = to_cube(v);
  out.finish_impl(c.data(), c.type(), c.sizes(), c.ystride(), c.zstride(), nullptr, direction);
  return os.str();
}

// A V3D header: key and letter (25 bytes), data type, sizes, channels.
inline std::string v3d_header(bool packed, unsigned data_type, std::array<std::int32_t, 3> sizes,
                              std::int32_t channels = 1, char order = 'L') {
  std::string h = packed ? "v3d_volume_pkbitdf_encod" : "raw_image_stack_by_hpeng";
  h += order;
  h += static_cast<char>(data_type & 0xff);
  h += static_cast<char>(data_type >> 8);
  auto le32 = [&](std::int32_t v) {
    for (int i = 0; i < 4; i++) h += static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i));
  };
  for (auto s : sizes) le32(s);
  le32(channels);
  return h;
}

// Bytes from a list of values 0..255.
inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// 16-bit little-endian values as bytes.
inline std::string le16(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  }
  return s;
}

}  // namespace cube_testing
