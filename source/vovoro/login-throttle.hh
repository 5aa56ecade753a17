// tulk::login_throttle: slows down password guessing on both doors that
// take a password (the web login and the protocol's LOGIN), by counting
// refused attempts per account name and per peer address. The HTTP side
// keeps a second one for project passwords, whose names are projects.
//
// Rules, the same for both keys with their own numbers (kNameRule,
// kAddressRule):
//   - the first `free` attempts go unhindered; after the `free`-th refusal
//     the next attempt waits 250 ms, and each further refusal doubles the
//     wait up to 4 s;
//   - at most `free` attempts of one key are checked at a time, and once
//     over the line only one, so parallel connections gain nothing;
//   - a right password clears its name's count and wait; the address keeps
//     its count (an attacker with one account of his own could otherwise
//     wipe his address clean between guesses), so the per-address rule
//     holds every name tried from an address that has sprayed many wrong
//     guesses, the right ones included;
//   - a key without attempts for kForgetAfter is forgotten.
// A missing account name is counted exactly like an existing one: the
// table never learns which names exist.
//
// Each table holds at most kCapacity keys: when full, keys past their
// quiet period go first, then those with the fewest refusals, so that
// cycling through names or addresses cannot flush a hot account.
//
// Ownership: shared by the server's loops (a shared pointer, so that a
// ticket outliving the server's tables still has its throttle). Threads:
// any; one mutex guards the tables for a few lookups. Errors: none, apart
// from std::bad_alloc.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tulk {

class login_throttle : public std::enable_shared_from_this<login_throttle> {
 public:
  using clock = std::chrono::steady_clock;

  struct rule {
    std::uint32_t free;          // refusals before attempts wait
    clock::duration first_wait;  // after the free-th refusal
    clock::duration longest_wait;
  };
  static constexpr rule kNameRule{5, std::chrono::milliseconds(250), std::chrono::seconds(4)};
  // Higher: a lab behind one address shares it, and its users mistype.
  static constexpr rule kAddressRule{20, std::chrono::milliseconds(250), std::chrono::seconds(4)};
  static constexpr clock::duration kForgetAfter = std::chrono::minutes(10);
  static constexpr std::size_t kCapacity = 8192;
  static constexpr std::size_t kNameKeyBytes = 256;  // longer names share a key
  // How soon an attempt held back by the checks of others asks again.
  static constexpr clock::duration kRecheck = std::chrono::milliseconds(100);
  // How long a waiting attempt sleeps at a time before it looks whether
  // its peer is still there and the server still running.
  static constexpr clock::duration kLookEvery = std::chrono::milliseconds(250);
  // An attempt that has not had its turn after this long (others of its
  // name or address took them) is answered that logins are held back,
  // unchecked, so that no connection waits without end.
  static constexpr clock::duration kLongestHold = std::chrono::seconds(6);

  // One admitted attempt. Tell it the outcome; destroyed without one (a
  // failed check, a connection gone) it counts as a refusal. Any thread;
  // movable.
  class ticket {
   public:
    ticket() = default;
    ticket(ticket&& o) noexcept = default;
    ticket& operator=(ticket&& o) noexcept;
    ~ticket();
    explicit operator bool() const { return _owner != nullptr; }
    // The password was right, or wrong.
    void opened(clock::time_point now = clock::now());
    void refused(clock::time_point now = clock::now());

   private:
    friend class login_throttle;
    ticket(std::shared_ptr<login_throttle> owner, std::string name, std::string address)
        : _owner(std::move(owner)), _name(std::move(name)), _address(std::move(address)) {}
    void settle(bool right, clock::time_point now = clock::now());

    std::shared_ptr<login_throttle> _owner;
    std::string _name, _address;
  };

  struct turn {
    ticket admitted;               // empty: not yet
    clock::time_point retry_at{};  // when not admitted: when to ask again
  };

  static std::shared_ptr<login_throttle> make() { return std::shared_ptr<login_throttle>(new login_throttle); }

  // Asks for the check of a password for name from peer: admitted now, or
  // a time to ask again (nothing is counted then).
  turn take(std::string_view name, const boost::asio::ip::address& peer, clock::time_point now = clock::now());

  // When an attempt of name from peer could be checked (now: at once);
  // changes nothing.
  clock::time_point next_turn(std::string_view name, const boost::asio::ip::address& peer,
                              clock::time_point now = clock::now()) const;

  // The key of an address: IPv4 (also when mapped into IPv6) as it is,
  // IPv6 by its /64 prefix, which one host usually holds whole.
  static std::string address_key(const boost::asio::ip::address& peer);

  // Keys held, for tests of the bound.
  std::size_t names() const;
  std::size_t addresses() const;

 private:
  struct entry {
    std::uint32_t refusals = 0;
    std::uint32_t checking = 0;   // admitted attempts without an outcome yet
    clock::time_point not_before{};
    clock::time_point last_attempt{};
  };
  using table = std::unordered_map<std::string, entry>;

  login_throttle() = default;
  void settle(const std::string& name, const std::string& address, bool right, clock::time_point now);
  clock::time_point next_turn_locked(const std::string& name, const std::string& address, clock::time_point now) const;
  static clock::time_point ready_at(const entry& e, const rule& r, clock::time_point now);
  static void admit(entry& e, clock::time_point now);
  static void refuse(entry& e, const rule& r, clock::time_point now);
  static clock::duration wait_after(std::uint32_t refusals, const rule& r);
  static bool forgettable(const entry& e, clock::time_point now);
  // The entry of key, made when missing (making room in a full table).
  static entry& find_or_make(table& t, const std::string& key, clock::time_point now);
  static void make_room(table& t, clock::time_point now);
  void forget_quiet(clock::time_point now);

  mutable std::mutex _mtx;
  table _names, _addresses;
  clock::time_point _next_sweep{};
};

}  // namespace tulk
