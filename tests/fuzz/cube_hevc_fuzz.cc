// A file read as .hevc through the loader its name picks.
#include "fuzz-input.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tulk_fuzz::load_cube("x.hevc", data, size);
  return 0;
}
