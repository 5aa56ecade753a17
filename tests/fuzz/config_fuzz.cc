// A client configuration file: its keys or a std::runtime_error.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "corelib/config.hh"
#include "fuzz-input.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader takes a path; one file of this process's own, rewritten.
  static const std::string path = "/tmp/tulk-config-fuzz-" + std::to_string(::getpid());
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    tulk::load_config(path.c_str());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
