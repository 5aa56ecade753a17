// The packed ascending identifier list of reset_proofread_ deltas: a sorted
// list of node ids (repeats allowed) as code words and increments.
//
// Read group by group from a running value p = 0; each group starts with a
// code word w:
//   w 0..31:   w + 1 single ids follow as increments d1..d(w+1): p + d1,
//              then that + d2, ...
//   w 32..127: one increment d follows; the run p + d, p + d + 1, ...,
//              p + d + (w - 31) (2 to 97 ids)
//   w >= 128:  malformed
// p becomes the last id of each group; additions are modulo 2^32.
//
// The decoder keeps a reference to the word vector, which must outlive it,
// and never reads past it: a malformed list (a code word of 128 or more, or
// a group whose increments are missing) ends the list with failed() set.
// Packing is deterministic and every list decodes back to its sorted input.
// No shared state; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/model.hh"

namespace tulk {

template <class T>
class AscendingSequenceDecoder {
  static_assert(std::is_unsigned_v<T> && sizeof(T) == 4);

 public:
  // value is valid while end is false; once end is set, every later call
  // returns end again.
  struct item {
    T value;
    bool end;
  };

  explicit AscendingSequenceDecoder(const std::vector<std::uint32_t>& words) noexcept : in(words) {}

  item next() noexcept {
    if (bufi < bufn) {
      TULK_INVARIANT(bufi<bufn);
      return {buf[bufi++], false};
    }
    if (_failed || i >= in.size()) return {0, true};
    const std::uint32_t w = in[i];
    const std::size_t after = in.size() - i - 1;  // words behind the code word
    bufi = 0;
    if (w < 32) {
      if (after <= w) return fail();
      for (std::size_t k = 0; k <= w; ++k) buf[k] = p = static_cast<T>(p + in[i + 1 + k]);
      bufn = w + 1;
      i += w + 2;
    } else if (w < 128) {
      if (after < 1) return fail();
      const T start = static_cast<T>(p + in[i + 1]);
      bufn = w - 30;
      for (std::size_t k = 0; k < bufn; ++k) buf[k] = static_cast<T>(start + k);
      p = buf[bufn - 1];
      i += 2;
    } else {
      return fail();
    }
    TULK_INVARIANT(bufn<=128);
    bufi = 1;
    return {buf[0], false};
  }

  // True when the list turned out malformed; the ids returned before are
  // those of the well-formed groups in front of the fault.
  bool failed() const noexcept { return _failed; }

 private:
  item fail() noexcept {
    _failed = true;
    bufn = 0;
    return {0, true};
  }

  const std::vector<std::uint32_t>& in;
  std::size_t i = 0;  // the next code word
  std::array<T, 128> buf{};
  std::size_t bufi = 0, bufn = 0;
  T p = 0;
  bool _failed = false;
};

// Packs the ids (sorted here) into code words.
std::vector<std::uint32_t> pack_ascending_ids(std::vector<std::uint32_t> ids);

// Decodes a whole list into out (replacing it); false when malformed.
bool unpack_ascending_ids(const std::vector<std::uint32_t>& words, std::vector<std::uint32_t>& out);

// The current form of an old reset: props moved over, node ids sorted and
// packed.
delta<reset_proofread_> upgrade_delta(delta<reset_proofread_0_>&& d);

}  // namespace tulk
