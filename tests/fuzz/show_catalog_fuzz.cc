// Catalog text as the viewer reads it: channels or a std::runtime_error.
#include <sstream>
#include <stdexcept>

#include "fuzz-input.hh"
#include "show/image-catalog.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(tulk_fuzz::bytes_of(data, size));
  try {
    tulk::show::read_catalog(in, "https://h:1/api/catalog/p/x");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
