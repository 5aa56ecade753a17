/*
 * Turns commit data into text and converts between clock time points and millisecond counts. Both
 * conversions go through epoch_(), whose first call checks the clock's zero; the stream output
 * formats its time with timestamp_to_chars(), which works in the local time zone.
 */
#include "corelib/commit.hh"

#include <cmath>
#include <ctime>
#include <mutex>
#include <ostream>

#include "corelib/mt-safety.hh"

namespace tulk {
namespace {

// The system clock's zero, checked once to be 1970-01-01 00:00:00 UTC:
// local hour 32 of 1970-01-01 taken through mktime and back through gmtime
// must agree with the clock's own count.
std::chrono::system_clock::time_point epoch_() {
  static const std::chrono::system_clock::time_point epoch = [] {
    std::tm local{};
    local.tm_year = 70;
    local.tm_mon = 0;
    local.tm_mday = 1;
    // Hour 32 is 115200 seconds, so t1 stays positive in time zones ahead of UTC. At UTC+1, t1 is
    // 111600; gmtime gives 07:00 on 2 January, which mktime reads as local time, so t2 is 108000
    // and d is -3600. Then t0 is 111600 - 115200 + 3600 = 0.
    local.tm_hour = 32;
    local.tm_isdst = 0;
    const std::time_t t1 = std::mktime(&local);
    std::tm utc{};
    {
      std::lock_guard lock(MT_SAFETY_LOCKS::tmbuf);
      // gmtime returns shared storage, so the copy is made while the lock is held.
      utc = *std::gmtime(&t1);
    }
    const std::time_t t2 = std::mktime(&utc);
    const double d = std::difftime(t2, t1);
    const auto t0 = std::chrono::system_clock::from_time_t(t1) - std::chrono::seconds(115200) -
                    std::chrono::milliseconds(std::llround(d * 1000));
    TULK_INVARIANT(t0==std::chrono::system_clock::time_point{});
    return std::chrono::system_clock::time_point{};
  }();
  return epoch;
}

}  // namespace

std::string_view to_string(tier t) noexcept {
  switch (t) {
    case tier::root: return "root";
    case tier::admin: return "admin";
    case tier::annotator: return "annotator";
    case tier::proofreader: return "proofreader";
    case tier::restricted: return "restricted";
    case tier::locked: return "locked";
    case tier::nobody: return "nobody";
  }
  // Reached by a number cast to tier that matches no enumerator, such as 5.
  return "invalid";
}

std::string_view to_string(stage s) noexcept {
  switch (s) {
    case stage::initial: return "initial";
    case stage::open: return "open";
    case stage::guarded: return "guarded";
    case stage::closed: return "closed";
    case stage::frozen: return "frozen";
  }
  return "invalid";
}

std::uint64_t to_timestamp(const std::chrono::system_clock::time_point& tp) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp - epoch_()).count();
  return static_cast<std::uint64_t>(us / 1000);
}

std::chrono::system_clock::time_point from_timestamp(std::uint64_t ms) {
  return epoch_() + std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(ms * 1000));
}

char* timestamp_to_chars(char* first, char* last, std::uint64_t ms, bool long_form) {
  const auto t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  {
    std::lock_guard lock(MT_SAFETY_LOCKS::tmbuf);
    const std::tm* p = std::localtime(&t);
    if (!p) return nullptr;
    tm = *p;
  }
  // The literal "sss" reserves three places for the digits written below. strftime counts its
  // terminator too: with a four-digit year the long form has 28 characters and needs a range of
  // 29.
  const std::size_t n = std::strftime(first, static_cast<std::size_t>(last - first),
                                      long_form ? "%Y-%m-%dT%H:%M:%S.sss%z" : "%H:%M:%S %m/%d/%y", &tm);
  if (n == 0) return nullptr;
  char* end = first + n;
  if (long_form) {
    // "%z" gives five characters; the milliseconds go in front of them.
    const auto frac = static_cast<unsigned>(ms % 1000);
    // The zone takes end[-5] to end[-1], so the digits sit at end[-8] to end[-6]; ms 1234567 puts
    // 5, 6 and 7 there.
    end[-8] = static_cast<char>('0' + frac / 100);
    end[-7] = static_cast<char>('0' + frac / 10 % 10);
    end[-6] = static_cast<char>('0' + frac % 10);
  }
  return end;
}

std::ostream& operator<<(std::ostream& os, const commit_info& c) {
  char buf[64];
  const char* end = timestamp_to_chars(buf, buf + sizeof buf, c.when, true);
  os << "id: " << c.id << "; author: " << c.who << "; time: ";
  if (end)
    os.write(buf, end - buf);
  else
    os << "ERR";
  return os << "; type: " << to_string(c.type);
}

}  // namespace tulk
