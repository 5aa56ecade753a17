// A GET.COMMITS reply staged into a fresh graph model, and applied when
// complete: done, refused with its reason, or one of the loader's errors. The first two
// bytes are the commit count asked for.
#include <cstdlib>
#include <stdexcept>

#include "fix/graph/commit-stream-loader.hh"
#include "fuzz-input.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t upto = 1 + (data[0] | data[1] << 8u) % 512;
  tulk::edge_model m;
  tulk::commit_history h;
  using status = tulk::commit_stream_loader::status;
  status s = status::more;
  try {
    tulk::commit_stream_loader ld(m, tulk_fuzz::file_of(data + 2, size - 2), h, upto, 7);
    while (s == status::more) s = ld.stage_batch();
    if (s == status::refused && ld.refusal().empty()) std::abort();
    if (ld.bytes_read() > ld.bytes_total()) std::abort();
  } catch (const std::runtime_error&) {
  } catch (const std::logic_error&) {
  }
  if (s == status::done) {
    tulk::edge_model::updater u(m);
    u.apply();
  }
  return 0;
}
