// Random model records for round-trip and fuzz tests, and one way to save
// and load any of them (records, deltas, plain values) through a
// std::streambuf. Sizes are mostly small, with now and then a record of
// thousands of elements or bytes; values cover the whole range of their
// fields, points mostly move in small steps as traced points do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/model-records.hh"
#include "corelib/model.hh"
#include "corelib/serializer.hh"

namespace tulk_test {

// Has no type member, which is how the functions below tell a delta from other records.
template <class T>
struct delta_kind_of {};
template <class K>
struct delta_kind_of<tulk::delta<K>> {
  using type = K;
};

// The library's entry point for T: the record's own save and load, the
// delta kind's traits, or the engine itself for plain values.
template <class T>
bool save_any(const T& v, std::streambuf& sb) {
  // Deltas are tested first, so they go through their traits even if they have a save of their
  // own.
  if constexpr (requires { typename delta_kind_of<T>::type; })
    return tulk::delta_traits<typename delta_kind_of<T>::type>::save(v, sb);
  else if constexpr (requires { v.save(sb); })
    return v.save(sb);
  else
    return tulk::Serializer_PRIV_v0::save(sb, v);
}

// Has to choose the same way as save_any, or a round trip would read another format than was
// written.
template <class T>
bool load_any(T& v, std::streambuf& sb) {
  if constexpr (requires { typename delta_kind_of<T>::type; })
    return tulk::delta_traits<typename delta_kind_of<T>::type>::load(v, sb);
  else if constexpr (requires { v.load(sb); })
    return v.load(sb);
  else
    return tulk::Serializer_PRIV_v0::load(sb, v);
}

template <class T>
std::string encode(const T& v) {
  std::stringbuf sb;
  save_any(v, sb);
  return sb.str();
}

// Draws every value from bits(), so one seed replays one sequence and an added or removed draw
// shifts all that follow. The basic draws (count, u32, step) feed the compound ones, and a make
// specialization for each record type builds on both.
class model_random {
 public:
  explicit model_random(std::uint64_t seed) : _state(seed) {}

  // splitmix64: fast, and plenty for test data.
  std::uint64_t bits() {
    std::uint64_t z = (_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(bits() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }

  // A container size: mostly a handful, now and then thousands.
  std::size_t count() {
    // Ten percent are empty, 75 percent 1 to 8, 14.8 percent 9 to 100 and 0.2 percent 1000 to
    // 5999.
    const unsigned r = below(1000);
    if (r < 100) return 0;
    if (r < 850) return 1 + below(8);
    if (r < 998) return 9 + below(92);
    return 1000 + below(5000);
  }

  std::uint32_t u32() {
    // Each case has a quarter of the draws; the last gives the three largest values, which i32()
    // turns into -1 to -3.
    switch (below(4)) {
      case 0: return below(128);
      case 1: return below(1u << 14);
      case 2: return static_cast<std::uint32_t>(bits());
      default: return std::numeric_limits<std::uint32_t>::max() - below(3);
    }
  }

  // A shift of 0 to 63 spreads the values over all magnitudes, where plain bits() would nearly
  // always be huge.
  std::uint64_t u64() { return chance(50) ? u32() : bits() >> below(64); }

  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }

  std::string text() {
    std::string s(count(), '\0');
    // Fills eight bytes per draw and cuts the last: 11 bytes take 8 and then 3. Any byte may
    // occur, zero included.
    for (std::size_t i = 0; i < s.size(); i += 8) {
      const std::uint64_t b = bits();
      std::memcpy(s.data() + i, &b, std::min<std::size_t>(8, s.size() - i));
    }
    return s;
  }

  tulk::link_id link() { return {u32(), chance(50) ? 0u : u32()}; }

  tulk::node_attr point() {
    return tulk::node_attr({i32(), i32(), i32()}, chance(50) ? static_cast<std::uint32_t>(bits()) : below(1u << 17));
  }

  // The next point of a chain: mostly a small step.
  tulk::node_attr next_point(const tulk::node_attr& p) {
    if (chance(10)) return point();
    tulk::node_attr q = p;
    // Added as unsigned, so a step past either end of the range wraps instead of overflowing a
    // signed integer.
    for (auto& c : q.ipos) c = static_cast<std::int32_t>(static_cast<std::uint32_t>(c) + static_cast<std::uint32_t>(step()));
    if (chance(5)) q.misc ^= 1u << below(32);
    return q;
  }

  std::vector<tulk::node_attr> chain(std::size_t n) {
    std::vector<tulk::node_attr> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(i ? next_point(v.back()) : point());
    return v;
  }

  std::vector<tulk::node_id> ids(std::size_t n) {
    std::vector<tulk::node_id> v;
    for (std::size_t i = 0; i < n; ++i)
      v.push_back(i && chance(80) ? static_cast<std::uint32_t>(v.back()) + static_cast<std::uint32_t>(step()) : u32());
    return v;
  }

  template <class Id>
  std::vector<std::pair<Id, std::string>> props() {
    // Halving turns a count of 1 into an empty list.
    std::vector<std::pair<Id, std::string>> v(count() / 2);
    for (auto& [id, s] : v) id = u32(), s = text();
    return v;
  }

  // Only specializations are defined; another type compiles but fails to link.
  template <class T>
  T make();

 private:
  // -64 to 64, zero included.
  std::int32_t step() { return static_cast<std::int32_t>(below(129)) - 64; }

  std::uint64_t _state;
};

template <>
inline tulk::commit_info model_random::make<tulk::commit_info>() {
  // Nine in ten types are 1025 to 1032, the rest any 16-bit value.
  return {u32(), text(), u64(), u32(), static_cast<tulk::delta_type>(chance(90) ? 1025 + below(8) : below(65536))};
}

template <>
inline tulk::commit_history model_random::make<tulk::commit_history>() {
  tulk::commit_history h;
  std::uint32_t v = below(1000);
  if (v) h.body_count(v);
  for (std::size_t n = count(); n; --n) {
    // Steps of at least 1 keep the numbers strictly rising from the body count. The largest case,
    // 999 plus 5999 steps of 100000, is 599900999 and fits 32 bits.
    v += 1 + below(chance(90) ? 10 : 100000);
    h.add_tail(v);
  }
  return h;
}

template <>
inline tulk::model_state model_random::make<tulk::model_state>() {
  tulk::model_state m;
  m.commit_num = u32();
  // Capped at 3, because each edge draws a size of its own that may reach thousands.
  m.edges.resize(std::min<std::size_t>(count(), 3));
  for (auto& e : m.edges) {
    // One size for both lists, so that each node has its point.
    const std::size_t n = count();
    e.nodes = ids(n);
    e.points = chain(n);
  }
  m.logs.resize(std::min<std::size_t>(count(), 3));
  for (auto& l : m.logs) l = text();
  m.props = props<std::uint32_t>();
  return m;
}

template <>
inline tulk::delta<tulk::add_edge_> model_random::make<tulk::delta<tulk::add_edge_>>() {
  return {link(), link(), chain(count())};
}

template <>
inline tulk::delta<tulk::add_prop_> model_random::make<tulk::delta<tulk::add_prop_>>() {
  return {link(), point(), text()};
}

template <>
inline tulk::delta<tulk::chg_prop_> model_random::make<tulk::delta<tulk::chg_prop_>>() {
  return {u32(), text()};
}

template <>
inline tulk::delta<tulk::add_patch_> model_random::make<tulk::delta<tulk::add_patch_>>() {
  tulk::delta<tulk::add_patch_> d;
  d.links.resize(count());
  for (auto& [j, l] : d.links) j = u32(), l = link();
  d.props = props<std::uint32_t>();
  const auto pts = chain(count());
  // Numbers mostly run on from the previous node, with a fresh start one time in ten; the empty
  // check guards back().
  for (const auto& p : pts) d.nodes.emplace_back(p, d.nodes.empty() || chance(10) ? u32() : d.nodes.back().second + 1);
  return d;
}

template <>
inline tulk::delta<tulk::del_patch_> model_random::make<tulk::delta<tulk::del_patch_>>() {
  return {props<tulk::node_id>(), ids(count())};
}

template <>
inline tulk::delta<tulk::proofread_> model_random::make<tulk::delta<tulk::proofread_>>() {
  return {ids(count())};
}

template <>
inline tulk::delta<tulk::reset_proofread_0_> model_random::make<tulk::delta<tulk::reset_proofread_0_>>() {
  return {ids(count()), props<tulk::node_id>()};
}

template <>
inline tulk::delta<tulk::reset_proofread_> model_random::make<tulk::delta<tulk::reset_proofread_>>() {
  tulk::delta<tulk::reset_proofread_> d;
  d.nodes.resize(count());
  // Drawn independently, unlike the close neighbours that ids() gives.
  for (auto& w : d.nodes) w = u32();
  d.props = props<tulk::node_id>();
  return d;
}

// Every record type of the model, for typed tests.
using all_records =
    std::tuple<tulk::commit_info, tulk::commit_history, tulk::model_state, tulk::delta<tulk::add_edge_>,
               tulk::delta<tulk::add_prop_>, tulk::delta<tulk::chg_prop_>, tulk::delta<tulk::add_patch_>,
               tulk::delta<tulk::del_patch_>, tulk::delta<tulk::proofread_>, tulk::delta<tulk::reset_proofread_0_>,
               tulk::delta<tulk::reset_proofread_>>;

}  // namespace tulk_test
