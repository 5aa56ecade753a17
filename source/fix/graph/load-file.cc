// Loading one commit record from an in-memory file: the header, then the
// delta of the kind it names.
#include <stdexcept>
#include <utility>

#include "corelib/commit.hh"
#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"
#include "fix/graph/edge-model.hh"

namespace tulk {

bool edge_model::loader::load_file(mem_file file) {
  const auto sb = make_streambuf(std::move(file));
  commit_info info;
  if (!info.load(*sb)) throw std::runtime_error("commit file no commit info");
  return delta_variant::do_select(info.type, [&](auto kind) {
    using T = decltype(kind);
    delta<T> d;
    if (!delta_traits<T>::load(d, *sb)) throw std::runtime_error("commit file no delta");
    return _model.load<T>(info.nid0, std::move(d));
  });
}

}  // namespace tulk
