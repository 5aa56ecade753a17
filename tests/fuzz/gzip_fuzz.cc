// A gzip member inflated from memory and closed: its bytes, then end of
// file or a std::system_error, and the source left within its bytes.
#include <cstdlib>
#include <system_error>

#include "fuzz-input.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto src = tulk::make_streambuf(tulk_fuzz::file_of(data, size));
  try {
    auto gz = tulk::Streambuf::inputFilter(*src, "gzip");
    char buf[65536];
    // A tiny member may rightly inflate to gigabytes: the first few MiB do.
    for (std::size_t total = 0; total < (std::size_t{1} << 24);) {
      const auto n = gz->sgetn(buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    gz->close();
  } catch (const std::system_error&) {
  }
  if (src->pubseekoff(0, std::ios_base::cur, std::ios_base::in) > static_cast<std::streamoff>(size)) std::abort();
  return 0;
}
