// The save and load entry points of the model's records.
#include "corelib/serializer.hh"

#include <sstream>
#include <typeinfo>

#include "corelib/commit.hh"
#include "corelib/model-records.hh"
#include "corelib/model-self-check.hh"
#include "corelib/model.hh"
#include "corelib/snapshot-load.hh"
#include "corelib/streambuf-impl.hh"
#include "corelib/streambuf.hh"

namespace tulk {

std::streamsize Serializer_PRIV_v0::input_ahead(std::streambuf& sb) { return sb.in_avail(); }

std::int64_t Serializer_PRIV_v0::input_known(std::streambuf& sb) {
  // A string buffer's get area is its whole rest, once showmanyc() has
  // brought its end up to what was written. (The type's one type_info is
  // compared by address: this runs for every record.)
  if (&typeid(sb) == &typeid(std::stringbuf)) return get_area::ahead(sb);
  if (&typeid(sb) == &typeid(span_streambuf)) return static_cast<span_streambuf&>(sb).known_rest();
  // A memory file's reader: every record of a GET.COMMITS reply.
  using mem_file_in = Streambuf_Input<MemFileIn>;
  if (&typeid(sb) == &typeid(mem_file_in)) return static_cast<mem_file_in&>(sb).known_rest();
  if (auto* t = dynamic_cast<Streambuf*>(&sb)) return t->known_rest();
  return -1;
}

namespace ser = Serializer_PRIV_v0;

bool commit_info::save(std::streambuf& sb) const { return ser::save(sb, *this); }
bool commit_info::load(std::streambuf& sb) { return ser::load(sb, *this); }

bool commit_history::save(std::streambuf& sb) const { return ser::save(sb, *this); }

bool commit_history::load(std::streambuf& sb) {
  if (!ser::load(sb, *this)) return false;
  std::uint32_t below = _base;
  for (auto it = _sparse.rbegin(); it != _sparse.rend(); below = *it++)
    if (*it <= below) return false;
  return true;
}

bool model_state::save(std::streambuf& sb) const { return ser::save(sb, *this); }

bool model_state::load(std::streambuf& sb) { return load_snapshot(sb, *this); }

template <class T>
bool delta_traits<void, T>::save(const delta<T>& d, std::streambuf& sb) {
  return ser::save(sb, d);
}

template <class T>
bool delta_traits<void, T>::load(delta<T>& d, std::streambuf& sb) {
  return ser::load(sb, d);
}

#define TULK_DELTA_IO(T)                                                        \
  template bool delta_traits<void, T>::save(const delta<T>&, std::streambuf&); \
  template bool delta_traits<void, T>::load(delta<T>&, std::streambuf&);
TULK_DELTA_IO(add_edge_)
TULK_DELTA_IO(add_prop_)
TULK_DELTA_IO(chg_prop_)
TULK_DELTA_IO(add_patch_)
TULK_DELTA_IO(del_patch_)
TULK_DELTA_IO(proofread_)
TULK_DELTA_IO(reset_proofread_0_)
TULK_DELTA_IO(reset_proofread_)
#undef TULK_DELTA_IO

}  // namespace tulk

namespace tulk_test {

int chk_serializer() { return 0; }

}  // namespace tulk_test
