// A graph model made from snapshot bytes alone (init, then apply), as the
// benchmarks' floors use it. Throws std::runtime_error when the snapshot is
// refused or the apply fails. One thread.
#pragma once

#include <stdexcept>
#include <string>

#include "corelib/streambuf.hh"
#include "fix/graph/edge-model.hh"
#include "testutil/mem-file-text.hh"

namespace tulk_test {

inline void load_bare_model(tulk::edge_model& m, const std::string& snapshot) {
  {
    tulk::edge_model::loader ld(m);
    const auto in = tulk::make_streambuf(file_of(snapshot));
    if (ld.init(*in) == 0) throw std::runtime_error("snapshot refused");
  }
  tulk::edge_model::updater up(m);
  if (!up.apply()) throw std::runtime_error("apply failed");
}

}  // namespace tulk_test
