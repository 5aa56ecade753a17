// A client configuration file: its keys or a std::runtime_error.
#include <stdexcept>

#include "corelib/config.hh"
#include "temp-file.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    tulk::load_config(tulk_fuzz::write_temp("config", data, size).c_str());
  } catch (const std::runtime_error&) {
  }
  return 0;
}
