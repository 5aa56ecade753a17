// encode_delta: one delta as the body of a COMMIT request, normalised in
// place first (the order the server stores and replays).
//
// Ownership: the result is a new in-memory file; d stays the caller's.
// Threads: any (the clients run it on their pool).
// Errors: tulk::reported_error "invalid delta: <kind>" when d does not
// normalise, "failed to save delta" when it cannot be written.
#pragma once

#include "corelib/mem-file.hh"
#include "corelib/model.hh"

namespace tulk {

template <class T>
mem_file encode_delta(delta<T>& d);

}  // namespace tulk
