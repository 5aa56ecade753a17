// Decoding of a stored commit record (commit header, then delta) that is
// held whole in memory, for replay: straight reads of the bytes into kept
// records, whose vectors and strings keep their room from one commit to
// the next.
//
// The bytes are the serializer's (corelib/serializer.hh); this reader is a
// shortcut for the common case, not a second definition of the format. It
// accepts only what the serializer accepts and gives the same values; it
// may refuse more (a count it cannot vouch for, a kind it does not know).
// A refused record is decoded again by the serializer, which says what is
// wrong with it, so the messages of damaged records stay those of the
// ordinary path.
//
// Threads: none shared; a reader serves one record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "corelib/commit.hh"
#include "corelib/model.hh"

namespace tulk::vovoro_PRIV {

using stored_deltas =
    std::tuple<delta<add_edge_>, delta<add_prop_>, delta<chg_prop_>, delta<add_patch_>, delta<del_patch_>,
               delta<proofread_>, delta<reset_proofread_0_>, delta<reset_proofread_>>;

// The commit header from the start of bytes (its author checked but left
// out: replay does not need it), then the delta of its kind into the kept
// record of that kind. False where the reader does not vouch
// for the record (its contents then mean nothing).
bool decode_stored(std::span<const char> bytes, commit_info& info, stored_deltas& deltas);

}  // namespace tulk::vovoro_PRIV
