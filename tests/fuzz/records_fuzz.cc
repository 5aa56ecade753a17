// Bytes decoded as one of the stored records, picked by the first byte: a
// record that decodes stops within the input and encodes to bytes that
// decode to it again.
#include <cstdlib>
#include <sstream>
#include <tuple>

#include "fuzz-input.hh"
#include "testutil/model-random.hh"

namespace {

using Records = std::tuple<tulk::commit_info, tulk::commit_history, tulk::model_state, tulk::delta<tulk::add_edge_>,
                           tulk::delta<tulk::add_prop_>, tulk::delta<tulk::chg_prop_>, tulk::delta<tulk::add_patch_>,
                           tulk::delta<tulk::del_patch_>, tulk::delta<tulk::proofread_>,
                           tulk::delta<tulk::reset_proofread_0_>, tulk::delta<tulk::reset_proofread_>>;

template <class T>
void decode(const std::string& bytes) {
  T v;
  std::stringbuf in(bytes);
  if (!tulk_test::load_any(v, in)) return;
  if (in.pubseekoff(0, std::ios_base::cur, std::ios_base::in) > static_cast<std::streamoff>(bytes.size())) std::abort();
  std::stringbuf again(tulk_test::encode(v));
  T w;
  if (!tulk_test::load_any(w, again) || !(w == v)) std::abort();
}

template <std::size_t... I>
void decode_as(std::size_t kind, const std::string& bytes, std::index_sequence<I...>) {
  ((kind == I ? decode<std::tuple_element_t<I, Records>>(bytes) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kinds = std::tuple_size_v<Records>;
  decode_as(data[0] % kinds, tulk_fuzz::bytes_of(data + 1, size - 1), std::make_index_sequence<kinds>{});
  return 0;
}
