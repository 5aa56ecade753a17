// What the fuzz targets share: the input as a string or an in-memory file,
// and loading a cube through the loader a file name picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/cube-loader.hh"
#include "corelib/cube.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"

namespace tulk_fuzz {

inline std::string bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline tulk::mem_file file_of(const std::uint8_t* data, std::size_t size) {
  tulk::mutable_mem_file f;
  f.append(std::string_view(reinterpret_cast<const char*>(data), size));
  return tulk::mem_file(std::move(f));
}

// Volumes a header may rightly claim but that a fuzzer's memory cannot
// hold are read no further than the header.
inline constexpr std::uint64_t cube_bytes_loaded = std::uint64_t{1} << 26;

// Header, then every voxel: a cube or an exception, nothing else.
inline void load_cube(std::string_view name, const std::uint8_t* data, std::size_t size) {
  auto file = tulk::make_streambuf(file_of(data, size));
  try {
    auto loader = tulk::make_cube_loader(name, *file);
    if (!loader || !loader->valid()) return;
    const auto s = loader->sizes();
    const std::uint64_t bytes = std::uint64_t{tulk::cube_type_bytes(loader->type())} * static_cast<std::uint64_t>(s[0]) *
                                static_cast<std::uint64_t>(s[1]) * static_cast<std::uint64_t>(s[2]);
    if (bytes > cube_bytes_loaded) return;
    tulk::cube c(loader->type(),
                 {static_cast<std::uint32_t>(s[0]), static_cast<std::uint32_t>(s[1]), static_cast<std::uint32_t>(s[2])});
    loader->load(c.data(), static_cast<std::int64_t>(c.ystride()), static_cast<std::int64_t>(c.zstride()));
  } catch (const std::exception&) {
  }
}

}  // namespace tulk_fuzz
