// A snapshot decoded in shares on several threads and by the plain decode:
// the same answer, the same model and the same position after it.
#include <cstdlib>
#include <sstream>

#include "corelib/snapshot-load.hh"
#include "fuzz-input.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = tulk_fuzz::bytes_of(data, size);
  tulk::model_state plain, shared;
  std::stringbuf a(bytes), b(bytes);
  const bool ok = plain.load(a);
  // Shares of a few bytes, so that small inputs take the threaded path.
  const bool ok_shared = tulk::load_snapshot(b, shared, {3, 16, nullptr});
  if (ok != ok_shared) std::abort();
  if (ok && (!(plain == shared) || a.pubseekoff(0, std::ios_base::cur, std::ios_base::in) !=
                                        b.pubseekoff(0, std::ios_base::cur, std::ios_base::in)))
    std::abort();
  return 0;
}
