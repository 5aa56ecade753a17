/*
 * Keeps one entry per account name and one per peer address, and admits an attempt only when both
 * allow it. Taking a turn checks and marks both entries under one lock and hands out a ticket; the
 * ticket later reports one outcome, which takes the mark off again and, if wrong, adds a refusal
 * that may set a wait. Entries with nothing left to tell are dropped by a sweep that runs as turns
 * are taken, or when a table is full.
 */
#include "vovoro/login-throttle.hh"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tulk {

namespace {

constexpr auto kSweepEvery = std::chrono::minutes(1);

}  // namespace

login_throttle::ticket& login_throttle::ticket::operator=(ticket&& o) noexcept {
  if (this != &o) {
    // The attempt this ticket still stands for is counted as refused first; otherwise its mark
    // would stay in both entries for good. The moved-from ticket is left without an owner and
    // reports nothing.
    if (_owner) settle(false);
    _owner = std::move(o._owner);
    _name = std::move(o._name);
    _address = std::move(o._address);
  }
  return *this;
}

login_throttle::ticket::~ticket() {
  if (_owner) settle(false);
}

void login_throttle::ticket::opened(clock::time_point now) {
  if (_owner) settle(true, now);
}

void login_throttle::ticket::refused(clock::time_point now) {
  if (_owner) settle(false, now);
}

void login_throttle::ticket::settle(bool right, clock::time_point now) {
  // Emptying the ticket first makes a second report, or the destructor, do nothing. The local
  // pointer also keeps the throttle alive through the call if this was the last hold on it.
  const std::shared_ptr<login_throttle> owner = std::move(_owner);
  owner->settle(_name, _address, right, now);
}

std::string login_throttle::address_key(const boost::asio::ip::address& peer) {
  if (peer.is_v6()) {
    const auto v6 = peer.to_v6();
    // Without this step all mapped IPv4 peers would share one key, since the first eight bytes of
    // such an address are zero.
    if (v6.is_v4_mapped()) return address_key(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    return std::string("6").append(reinterpret_cast<const char*>(bytes.data()), 8);
  }
  const auto bytes = peer.to_v4().to_bytes();
  return std::string("4").append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

login_throttle::turn login_throttle::take(std::string_view name, const boost::asio::ip::address& peer,
                                          clock::time_point now) {
  std::string name_key(name.substr(0, kNameKeyBytes));
  std::string address = address_key(peer);
  const std::lock_guard lock(_mtx);
  forget_quiet(now);
  // Asked for both keys before either is marked, so an attempt held back leaves no trace. The lock
  // held through to the admission keeps two threads from taking the same last place.
  if (const clock::time_point ready = next_turn_locked(name_key, address, now); ready > now) return {ticket(), ready};
  admit(find_or_make(_names, name_key, now), now);
  admit(find_or_make(_addresses, address, now), now);
  // The ticket carries the shortened name, so that its outcome finds the same entry.
  return {ticket(shared_from_this(), std::move(name_key), std::move(address)), now};
}

login_throttle::clock::time_point login_throttle::next_turn(std::string_view name,
                                                            const boost::asio::ip::address& peer,
                                                            clock::time_point now) const {
  const std::string name_key(name.substr(0, kNameKeyBytes));
  const std::string address = address_key(peer);
  const std::lock_guard lock(_mtx);
  // Only a forecast: once the lock is released, another attempt may take the turn.
  return next_turn_locked(name_key, address, now);
}

login_throttle::clock::time_point login_throttle::next_turn_locked(const std::string& name,
                                                                   const std::string& address,
                                                                   clock::time_point now) const {
  // The later of the two decides: a name ready in 250 ms and an address ready in 100 ms give 250
  // ms. A key without an entry adds no wait.
  clock::time_point ready = now;
  if (const auto it = _names.find(name); it != _names.end())
    ready = std::max(ready, ready_at(it->second, kNameRule, now));
  if (const auto it = _addresses.find(address); it != _addresses.end())
    ready = std::max(ready, ready_at(it->second, kAddressRule, now));
  return ready;
}

void login_throttle::settle(const std::string& name, const std::string& address, bool right, clock::time_point now) {
  const std::lock_guard lock(_mtx);
  const auto settle_one = [&](table& t, const std::string& key, const rule& r, bool clear) {
    auto it = t.find(key);
    if (it == t.end()) {
      if (right) return;  // nothing to clear
      refuse(find_or_make(t, key, now), r, now);
      return;
    }
    entry& e = it->second;
    if (!right) return refuse(e, r, now);
    // Other attempts of the key may still be out, so only this one's mark goes, and the entry is
    // erased below only when no mark and no refusal is left.
    if (e.checking > 0) --e.checking;
    if (clear) {
      e.refusals = 0;
      e.not_before = {};
    }
    if (e.refusals == 0 && e.checking == 0) t.erase(it);
  };
  settle_one(_names, name, kNameRule, true);
  settle_one(_addresses, address, kAddressRule, false);
}

// With the name rule's 5, an entry with 3 refusals and 1 check under way admits another; with 2
// under way the next is told to ask again in 100 ms.
login_throttle::clock::time_point login_throttle::ready_at(const entry& e, const rule& r, clock::time_point now) {
  if (forgettable(e, now)) return now;
  if (e.not_before > now) return e.not_before;
  // Over the line one attempt at a time, below it at most `free` at once:
  // the outcomes still out decide what the next attempt costs.
  if (e.checking > 0 && e.refusals + e.checking >= r.free) return now + kRecheck;
  return now;
}

void login_throttle::admit(entry& e, clock::time_point now) {
  // The sweep may not have reached this entry yet, so an old count is reset here, before the new
  // mark would make it count as busy.
  if (forgettable(e, now)) e = entry{};
  ++e.checking;
  e.last_attempt = now;
}

void login_throttle::refuse(entry& e, const rule& r, clock::time_point now) {
  if (e.checking > 0) --e.checking;
  ++e.refusals;
  e.last_attempt = now;
  // The maximum keeps a later refusal from shortening a wait already set.
  if (e.refusals >= r.free) e.not_before = std::max(e.not_before, now + wait_after(e.refusals, r));
}

// Needs refusals >= r.free, as the subtraction is unsigned. For names, 5 refusals give 250 ms, 6
// give 500 ms, and 9 or more give 4 s. The limit of 16 doublings keeps the shift and the product
// in range.
login_throttle::clock::duration login_throttle::wait_after(std::uint32_t refusals, const rule& r) {
  const std::uint32_t doublings = std::min<std::uint32_t>(refusals - r.free, 16);
  return std::min<clock::duration>(r.first_wait * (std::int64_t{1} << doublings), r.longest_wait);
}

bool login_throttle::forgettable(const entry& e, clock::time_point now) {
  // An entry with a check under way has to stay, because its ticket will still report to it.
  return e.checking == 0 && e.not_before <= now && (e.refusals == 0 || now - e.last_attempt >= kForgetAfter);
}

login_throttle::entry& login_throttle::find_or_make(table& t, const std::string& key, clock::time_point now) {
  if (const auto it = t.find(key); it != t.end()) return it->second;
  if (t.size() >= kCapacity) make_room(t, now);
  // The reference survives further insertions but not an erase, so use it before the next call on
  // the same table.
  return t[key];
}

void login_throttle::make_room(table& t, clock::time_point now) {
  std::erase_if(t, [now](const auto& kv) { return forgettable(kv.second, now); });
  // Room for an eighth more at once, so that a flood of new keys pays for
  // one pass now and then, not one per key.
  const std::size_t keep = kCapacity - kCapacity / 8;
  // The target is 7168 of 8192 keys; if the forgettable ones were enough to reach it, no counted
  // key is lost.
  if (t.size() <= keep) return;
  std::vector<table::iterator> idle;
  idle.reserve(t.size());
  for (auto it = t.begin(); it != t.end(); ++it)
    if (it->second.checking == 0) idle.push_back(it);
  // The keys that tell least go: fewest refusals, then the longest quiet.
  const auto tells_less = [](const table::iterator& a, const table::iterator& b) {
    if (a->second.refusals != b->second.refusals) return a->second.refusals < b->second.refusals;
    return a->second.last_attempt < b->second.last_attempt;
  };
  const auto drop = static_cast<std::ptrdiff_t>(std::min(t.size() - keep, idle.size()));
  // Moves the entries to drop to the front without sorting the rest. Erasing from an unordered_map
  // invalidates only the erased iterator, so the others in the list stay usable.
  std::nth_element(idle.begin(), idle.begin() + drop, idle.end(), tells_less);
  for (auto it = idle.begin(); it != idle.begin() + drop; ++it) t.erase(*it);
}

// The caller holds _mtx. Between sweeps, the minute's pause spares each attempt a walk over both
// tables.
void login_throttle::forget_quiet(clock::time_point now) {
  if (now < _next_sweep) return;
  _next_sweep = now + kSweepEvery;
  const auto quiet = [now](const auto& kv) { return forgettable(kv.second, now); };
  std::erase_if(_names, quiet);
  std::erase_if(_addresses, quiet);
}

std::size_t login_throttle::names() const {
  const std::lock_guard lock(_mtx);
  // Includes entries already forgettable but not yet swept.
  return _names.size();
}

std::size_t login_throttle::addresses() const {
  const std::lock_guard lock(_mtx);
  return _addresses.size();
}

}  // namespace tulk
