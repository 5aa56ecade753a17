// Older delta forms that stored commits may still hold, and the current
// form each is validated and counted in. The stored record keeps its kind
// and bytes; the upgrade happens in memory every time the commit is read.
//
// Stateless; any thread.
#pragma once

#include <utility>

#include "corelib/model.hh"
#include "corelib/packed-ids.hh"

template <class T>
struct model_upgrade {
  using current = T;
  static tulk::delta<T>&& to_current(tulk::delta<T>&& d) noexcept { return std::move(d); }
};

// The plain node list of the old reset becomes the packed ascending list.
template <>
struct model_upgrade<tulk::reset_proofread_0_> {
  using current = tulk::reset_proofread_;
  static tulk::delta<tulk::reset_proofread_> to_current(tulk::delta<tulk::reset_proofread_0_>&& d) {
    return tulk::upgrade_delta(std::move(d));
  }
};
