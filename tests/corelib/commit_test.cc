/*
 * Checks the names of tiers and stages, the set of known commit ids, the time stamp conversions
 * and the printed form of a commit. The history keeps a contiguous body, given as a count from id
 * 0, and a sparse tail of higher ids, newest first; adding ids or raising the count moves tail
 * entries into the body as gaps close. The formatting tests set the process time zone first, since
 * the text depends on it.
 */
#include "corelib/commit.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <sstream>
#include <string>

namespace {

using tulk::commit_history;
using tulk::commit_info;

// TZ is shared by the whole process, and tzset makes the C library read the new value.
void set_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

TEST(TierStage, Names) {
  // The last two rows fall outside the named values: 5 lies in the gap between 4 and 10, and -1
  // below them all.
  const struct {
    int v;
    const char* name;
  } tiers[] = {{0, "root"},       {1, "admin"},   {2, "annotator"}, {3, "proofreader"}, {4, "restricted"},
               {10, "locked"},    {99, "nobody"}, {5, "invalid"},   {-1, "invalid"}};
  for (const auto& t : tiers) EXPECT_EQ(tulk::to_string(static_cast<tulk::tier>(t.v)), t.name) << t.v;
  const struct {
    int v;
    const char* name;
  } stages[] = {{0, "initial"}, {1, "open"}, {2, "guarded"}, {3, "closed"}, {4, "frozen"}, {5, "invalid"}};
  for (const auto& s : stages) EXPECT_EQ(tulk::to_string(static_cast<tulk::stage>(s.v)), s.name) << s.v;
}

std::deque<std::uint32_t> tail(const commit_history& h) { return h.tail(); }

TEST(CommitHistory, BodyAndTail) {
  commit_history h;
  EXPECT_EQ(h.body_count(), 0u);
  EXPECT_EQ(h.tail_tip(), 0u);
  // Id 0 equals the empty body's count, so it extends the body to 1, and id 1 then extends it to
  // 2; neither enters the tail.
  h.add_tail(0);
  h.add_tail(1);
  EXPECT_EQ(h.body_count(), 2u);
  EXPECT_TRUE(h.tail().empty());
  // 5 is above the count of 2, so it leaves a gap and goes to the tail.
  h.add_tail(5);
  h.add_tail(7);
  EXPECT_EQ(h.body_count(), 2u);
  EXPECT_EQ(tail(h), (std::deque<std::uint32_t>{7, 5}));
  EXPECT_EQ(h.tail_tip(), 7u);
  h.body_count(5);  // 5 was held, so the body runs on to 6
  EXPECT_EQ(h.body_count(), 6u);
  EXPECT_EQ(tail(h), (std::deque<std::uint32_t>{7}));
  h.body_count(7);  // 7 is absorbed as well
  EXPECT_EQ(h.body_count(), 8u);
  EXPECT_TRUE(h.tail().empty());
}

TEST(CommitHistory, BodyCountDropsCoveredAndAbsorbsContiguous) {
  commit_history h;
  h.body_count(3);
  for (std::uint32_t v : {5, 6, 7, 9, 12}) h.add_tail(v);
  h.body_count(6);  // drops 5, absorbs 6 and 7, stops below 9
  EXPECT_EQ(h.body_count(), 8u);
  EXPECT_EQ(tail(h), (std::deque<std::uint32_t>{12, 9}));
  // The count exceeds the range of a signed 32-bit int, and both remaining ids, 9 and 12, are
  // covered by it and dropped.
  h.body_count(4000000000u);
  EXPECT_EQ(h.body_count(), 4000000000u);
  EXPECT_TRUE(h.tail().empty());
}

TEST(CommitHistoryDeathTest, Preconditions) {
  // The threadsafe style runs the test program anew for each death check instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  commit_history h;
  EXPECT_DEATH(h.body_count(0), "Assertion `v!=0' failed");
  h.body_count(4);
  // The count may only grow, so even the present value is refused.
  EXPECT_DEATH(h.body_count(4), "Assertion `v>_base' failed");
  EXPECT_DEATH(h.body_count(2), "Assertion `v>_base' failed");
  EXPECT_DEATH(h.add_tail(3), "Assertion `v>=_base' failed");
  h.add_tail(9);
  // Ids must be added in rising order, so a repeat of the newest one fails just as a smaller one
  // does.
  EXPECT_DEATH(h.add_tail(9), "Assertion `v>_sparse\\.front\\(\\)' failed");
  EXPECT_DEATH(h.add_tail(5), "Assertion `v>_sparse\\.front\\(\\)' failed");
}

TEST(Timestamps, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point zero{};
  EXPECT_EQ(tulk::to_timestamp(zero), 0u);
  EXPECT_EQ(tulk::to_timestamp(zero + microseconds(1999)), 1u);  // toward zero
  EXPECT_EQ(tulk::to_timestamp(zero + seconds(1700000000) + milliseconds(123)), 1700000000123u);
  EXPECT_EQ(tulk::from_timestamp(1500), zero + milliseconds(1500));
  const auto now = system_clock::now();
  // The first conversion cuts now to whole milliseconds, after which the round trip must change
  // nothing.
  EXPECT_EQ(tulk::to_timestamp(tulk::from_timestamp(tulk::to_timestamp(now))), tulk::to_timestamp(now));
}

// Gives the formatter a buffer of exactly room characters and turns its null result, meaning too
// little room, into the text "null".
std::string chars(std::uint64_t ms, bool long_form, std::size_t room = 64) {
  std::string buf(room, '#');
  char* end = tulk::timestamp_to_chars(buf.data(), buf.data() + room, ms, long_form);
  return end ? std::string(buf.data(), end) : "null";
}

TEST(Timestamps, Formatting) {
  set_zone("UTC");
  EXPECT_EQ(chars(1234, true), "1970-01-01T00:00:01.234+0000");
  EXPECT_EQ(chars(1234, false), "00:00:01 01/01/70");
  EXPECT_EQ(chars(1700000000007, true), "2023-11-14T22:13:20.007+0000");
  // EST5 is a zone five hours behind UTC without summer time, so one second past the epoch falls
  // on the evening before.
  set_zone("EST5");
  EXPECT_EQ(chars(1234, true), "1969-12-31T19:00:01.234-0500");
  EXPECT_EQ(chars(1234, true, 10), "null");
  EXPECT_EQ(chars(1234, true, 28), "null");  // no room for strftime's terminator
  EXPECT_EQ(chars(1234, true, 29), "1969-12-31T19:00:01.234-0500");
  set_zone("UTC");
}

TEST(CommitInfo, Printing) {
  set_zone("UTC");
  std::ostringstream os;
  // 86400999 ms is one day plus 999 ms, hence the second of January.
  os << commit_info{12, "ann", 86400999, 3, tulk::delta_type::proofread_};
  EXPECT_EQ(os.str(), "id: 12; author: ann; time: 1970-01-02T00:00:00.999+0000; type: proofread_");
  std::ostringstream bad;
  // 7 is no delta type, and the printer must write a fallback text for it.
  bad << commit_info{1, "bob", 0, 0, static_cast<tulk::delta_type>(7)};
  EXPECT_EQ(bad.str(), "id: 1; author: bob; time: 1970-01-01T00:00:00.000+0000; type: invalid2");
}

}  // namespace
