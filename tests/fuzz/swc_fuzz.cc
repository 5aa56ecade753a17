// SWC text read record by record: the reader ends at the end, at a failure
// with its reason, or at a refused line, and every reference it hands out
// names a node it handed out before.
#include <cstdlib>
#include <sstream>
#include <unordered_set>

#include "corelib/swc.hh"
#include "fuzz-input.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream is(tulk_fuzz::bytes_of(data, size));
  tulk::swc_input in(is);
  std::unordered_set<std::int64_t> ids;
  using tags = tulk::swc_input::tags;
  const auto known = [&](std::int64_t id) { return ids.contains(id); };
  while (in.read()) {
    switch (in.kind()) {
      case tags::node:
        if (in.id() == -1 || !ids.insert(in.id()).second) std::abort();
        if (in.node().par_id != -1 && !known(in.node().par_id)) std::abort();
        break;
      case tags::loop:
        if (!known(in.id2())) std::abort();
        [[fallthrough]];
      case tags::misc_attr:
      case tags::annot:
        if (!known(in.id())) std::abort();
        break;
      case tags::comment: break;
      case tags::none: std::abort();
    }
  }
  if (!in.at_eof() && in.error().empty()) std::abort();
  return 0;
}
