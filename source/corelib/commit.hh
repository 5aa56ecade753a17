// Commit records: the header of one commit, the record of which commits a
// client holds, user tiers and project stages, and commit timestamps.
//
// Plain values; distinct objects may be used on distinct threads. The
// timestamp formatting takes tulk::MT_SAFETY_LOCKS::tmbuf around the C
// library's broken-down time conversion.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <string_view>

#include "corelib/invariant.hh"
#include "corelib/model.hh"

namespace tulk {

namespace Serializer_PRIV_v0 {
template <class T>
struct record;
}  // namespace Serializer_PRIV_v0

// A smaller value has more rights.
enum class tier : int {
  root = 0,
  admin = 1,
  annotator = 2,
  proofreader = 3,
  restricted = 4,
  locked = 10,
  nobody = 99,
};

enum class stage : int {
  initial = 0,
  open = 1,
  guarded = 2,
  closed = 3,
  frozen = 4,
};

// The names above; "invalid" for any other value.
std::string_view to_string(tier t) noexcept;
std::string_view to_string(stage s) noexcept;

// The header of one commit. A stored or sent commit is its header followed
// directly by the delta of kind type.
struct commit_info {
  std::uint32_t id = 0;     // the commit number
  std::string who;          // the author's user name
  std::uint64_t when = 0;   // milliseconds since 1970-01-01 00:00:00 UTC
  std::uint32_t nid0 = 0;   // id of the commit's first new node (the next free id when it adds none)
  delta_type type = delta_type::invalid;

  // As delta_traits<T>::save and load.
  bool save(std::streambuf& sb) const;
  bool load(std::streambuf& sb);

  friend bool operator==(const commit_info&, const commit_info&) = default;
};

// "id: <id>; author: <who>; time: <local time, long form>; type: <kind>".
std::ostream& operator<<(std::ostream& os, const commit_info& c);

// The commit numbers a client holds: every number below the body count,
// and the tail, further numbers above it, kept newest (largest) first.
// The body count itself is never in the tail.
class commit_history {
 public:
  // Raises the body count to v (v != 0, v above the count) and absorbs the
  // tail numbers the new body covers or reaches. (The assertion texts are
  // part of the interface, hence their spelling.)
  void body_count(std::uint32_t v) {
    TULK_INVARIANT(v!=0);
    TULK_INVARIANT(v>_base);
    while (!_sparse.empty() && _sparse.back() <= v) {
      if (_sparse.back() == v) ++v;
      _sparse.pop_back();
    }
    _base = v;
  }
  std::uint32_t body_count() const noexcept { return _base; }

  // Records one more held number; numbers come in ascending order.
  void add_tail(std::uint32_t v) {
    if (_sparse.empty()) {
      TULK_INVARIANT(v>=_base);
      if (v == _base)
        ++_base;
      else
        _sparse.push_front(v);
      return;
    }
    TULK_INVARIANT(v>_sparse.front());
    _sparse.push_front(v);
  }

  // The newest tail number, 0 when the tail is empty.
  std::uint32_t tail_tip() const noexcept { return _sparse.empty() ? 0 : _sparse.front(); }
  // Whether add_tail(id) keeps the order: id fits a commit number, is not
  // below the body count, and lies above the newest tail number. A server
  // reply that fails this must be refused, not added.
  bool accepts_tail(std::uint64_t id) const noexcept {
    if (id > UINT32_MAX || id < _base) return false;
    return _sparse.empty() || id > _sparse.front();
  }
  // Newest first.
  const std::deque<std::uint32_t>& tail() const noexcept { return _sparse; }

  // As delta_traits<T>::save and load; load also refuses a tail that is not
  // strictly decreasing or not above the body count, since such a history
  // breaks the preconditions of the members above.
  bool save(std::streambuf& sb) const;
  bool load(std::streambuf& sb);

  friend bool operator==(const commit_history&, const commit_history&) = default;

 private:
  friend struct Serializer_PRIV_v0::record<commit_history>;
  std::uint32_t _base = 0;
  std::deque<std::uint32_t> _sparse;
};

// Milliseconds since the epoch (microseconds / 1000, toward zero).
std::uint64_t to_timestamp(const std::chrono::system_clock::time_point& tp);
std::chrono::system_clock::time_point from_timestamp(std::uint64_t ms);

// Formats ms as local time into [first, last) without a terminator: the
// long form "%Y-%m-%dT%H:%M:%S.mmm%z" (mmm the milliseconds) or the short
// form "%H:%M:%S %m/%d/%y". Returns the end of the text, or nullptr when
// the range is too small.
char* timestamp_to_chars(char* first, char* last, std::uint64_t ms, bool long_form);

}  // namespace tulk
