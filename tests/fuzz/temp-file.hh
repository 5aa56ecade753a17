// For readers that take a path: the input written to a file of this
// process's own, rewritten for every input.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tulk_fuzz {

inline std::string write_temp(const char* name, const std::uint8_t* data, std::size_t size) {
  std::string path = "/tmp/tulk-fuzz-" + std::to_string(::getpid()) + "-" + name;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

}  // namespace tulk_fuzz
