/*
 * Packs greedily from the left: two consecutive ids open a run, anything else opens a group of
 * singles that stops where a run begins. p holds the last id of the previous group, matching the
 * decoder's running value, so both sides must advance it alike.
 */
#include "corelib/packed-ids.hh"

#include <algorithm>

namespace tulk {
namespace {

constexpr std::size_t max_run = 97;
constexpr std::size_t max_singles = 32;

bool follows(std::uint32_t prev, std::uint32_t next) { return next == static_cast<std::uint32_t>(prev + 1); }

}  // namespace

std::vector<std::uint32_t> pack_ascending_ids(std::vector<std::uint32_t> d) {
  std::sort(d.begin(), d.end());
  std::vector<std::uint32_t> out;
  const std::size_t n = d.size();
  std::uint32_t p = 0;
  std::size_t f = 0;
  while (f < n) {
    if (f + 1 == n) {
      out.insert(out.end(), {0, d[f] - p});
      break;
    }
    std::size_t j;  // the group's last position
    if (follows(d[f], d[f + 1])) {
      j = f + 1;
      while (j + 1 < n && j + 1 - f < max_run && follows(d[j], d[j + 1])) ++j;
      TULK_INVARIANT(j-f+1-2<=0x5f);
      // The code word is the run length plus 30: 9, 10 after p = 3 gives 32, 6.
      out.insert(out.end(), {static_cast<std::uint32_t>(j - f + 1 + 30), d[f] - p});
    } else {
      // Looks two places past a full group, so a run starting right behind 32 singles is still
      // seen.
      const std::size_t stop = std::min(n, f + max_singles + 2);
      std::size_t i = f + 2;
      while (i < stop && !follows(d[i - 1], d[i]) && !follows(d[i], d[i - 1])) ++i;
      if (i < stop)
        j = i - 2;  // a run starts at i - 1
      else
        j = stop - 1 - f + 1 <= max_singles ? stop - 1 : f + max_singles - 1;
      out.push_back(static_cast<std::uint32_t>(j - f));
      out.push_back(d[f] - p);
      std::size_t k = f + 1;
      for (; k <= j; ++k) out.push_back(d[k] - d[k - 1]);
      TULK_INVARIANT(k==j+1);
    }
    p = d[j];
    f = j + 1;
  }
  return out;
}

bool unpack_ascending_ids(const std::vector<std::uint32_t>& words, std::vector<std::uint32_t>& out) {
  out.clear();
  AscendingSequenceDecoder<std::uint32_t> dec(words);
  // On a malformed list, out keeps the ids of the groups decoded before the fault.
  for (auto it = dec.next(); !it.end; it = dec.next()) out.push_back(it.value);
  return !dec.failed();
}

delta<reset_proofread_> upgrade_delta(delta<reset_proofread_0_>&& d) {
  std::vector<std::uint32_t> ids(d.nodes.begin(), d.nodes.end());
  return {pack_ascending_ids(std::move(ids)), std::move(d.props)};
}

}  // namespace tulk
