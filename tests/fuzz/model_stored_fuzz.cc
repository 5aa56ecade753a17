// A stored commit record (header, then delta) into the replay's straight
// reader, against the serializer: the reader never takes a record the
// serializer refuses, and what it takes reads to the same values. A record
// both take is then staged and applied in a playback model, as the viewer
// replays what a server sends.
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>

#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "fuzz-input.hh"
#include "vovoro/model-stored-decode.hh"
#include "vovoro/stored-decode-check.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using tulk::vovoro_PRIV::decode_stored;
using stored_check::same_delta;
using stored_check::same_header;
using stored_check::serializer_decode;
using tulk::vovoro_PRIV::stored_deltas;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = tulk_fuzz::bytes_of(data, size);
  static stored_deltas* kept = new stored_deltas;  // kept from input to input, as loading keeps it
  tulk::commit_info mine, theirs;
  stored_deltas fresh;
  const bool ok = decode_stored(std::span<const char>(bytes.data(), bytes.size()), mine, *kept);
  const bool theirs_ok = serializer_decode(bytes, theirs, fresh);
  if (ok && !theirs_ok) std::abort();
  if (ok && (!same_header(mine, theirs) || !same_delta(mine, *kept, fresh))) std::abort();
  if (!theirs_ok) return 0;
  vovoro_model playback;
  tulk::span_streambuf sb(std::span<const char>(bytes.data(), bytes.size()));
  tulk::commit_info header;
  if (!header.load(sb)) std::abort();
  try {
    playback.xxx_prepare(header, sb);
    playback.xxx_apply();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
