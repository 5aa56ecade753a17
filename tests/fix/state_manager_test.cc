// The state tracker: marks, lazy secondaries and the order in which queued
// codes run.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fix/state-manager.hh"

namespace {

using tulk::state_manager;

// Five primaries, codes that record their number when they run.
struct Tracker {
  // Ids are given in creation order from 1, so prim[i] has id i + 1.
  Tracker() {
    for (auto& p : prim) p = sm.add_primary();
  }
  void code(std::initializer_list<state_manager::primary> deps, int n) {
    // The code captures this, so a Tracker must stay where it is once codes are added.
    sm.add_codes(deps, [this, n] { ran.push_back(n); });
  }
  std::vector<int> apply() {
    // Cleared first, so that the result holds only the codes of this apply.
    ran.clear();
    sm.apply_changes();
    return ran;
  }
  state_manager sm;
  std::array<state_manager::primary, 5> prim;
  std::vector<int> ran;
};

TEST(StateManager, IdsFollowCreationOrder) {
  state_manager sm;
  EXPECT_EQ(sm.add_primary().id, 1u);
  EXPECT_EQ(sm.add_primary().id, 2u);
  // Secondaries are numbered apart from primaries and start at 1 again.
  EXPECT_EQ(sm.add_secondary({}, [] { return 0; }).id, 1u);
  EXPECT_EQ(sm.add_secondary({}, [] { return 0; }).id, 2u);
}

TEST(StateManager, FirstApplyRunsEveryCodeNewestFirst) {
  Tracker t;
  for (int n = 1; n <= 4; ++n) t.code({t.prim[0]}, n);
  EXPECT_EQ(t.apply(), (std::vector<int>{4, 3, 2, 1}));
  // The first apply needed no mark; with the queue now empty, a second one runs nothing.
  EXPECT_EQ(t.apply(), std::vector<int>{});
}

// Codes 1..5 depend on primaries as listed; each row marks primaries in
// separate change() calls and expects the apply order.
struct MarkCase {
  const char* name;
  // The numbers are indices into Tracker::prim, not ids, and a list may hold two at most, as the
  // loop below handles only sizes 0 to 2.
  std::vector<std::vector<int>> marks;  // one change() per inner list
  std::vector<int> runs;
};

TEST(StateManager, MarksQueueCodesInTheirOrder) {
  const std::vector<MarkCase> cases = {
      {"nothing marked", {}, {}},
      {"empty list", {{}}, {}},
      {"primary without dependents", {{4}}, {}},
      {"one primary, its codes ascending", {{0}}, {3, 5}},
      {"marked twice runs once", {{0}, {0}}, {3, 5}},
      {"two primaries of one code run it once, the later one's codes first", {{1, 2}}, {4, 2, 5}},
      {"later mark runs first, a queued code keeps its place", {{0}, {1}}, {2, 3, 5}},
      {"one list of two primaries", {{0, 3}}, {1, 3, 5}},
  };
  for (const auto& c : cases) {
    Tracker t;
    t.code({t.prim[3]}, 1);
    t.code({t.prim[1]}, 2);
    t.code({t.prim[0]}, 3);
    t.code({t.prim[2]}, 4);
    // Code 5 shares three primaries, which shows what happens to a code already queued. Marking
    // prim[0] queues 3, 5; marking prim[1] then brings 2, 5, of which 2 goes to the front and 5
    // keeps its place, giving 2, 3, 5. No code depends on prim[4].
    t.code({t.prim[0], t.prim[1], t.prim[2]}, 5);
    // Uses up the first run of every code, so that the next apply shows the marks alone.
    t.apply();
    for (const auto& m : c.marks) {
      // A braced list has its length fixed in the source, so each size needs its own call.
      if (m.size() == 0) t.sm.change({});
      if (m.size() == 1) t.sm.change({t.prim[m[0]]});
      if (m.size() == 2) t.sm.change({t.prim[m[0]], t.prim[m[1]]});
    }
    EXPECT_EQ(t.apply(), c.runs) << c.name;
    EXPECT_EQ(t.sm.changes(), 0u) << c.name;
  }
}

TEST(StateManager, ChangesIsZeroWhileCodesRunAndAfter) {
  Tracker t;
  std::vector<std::uint32_t> seen;
  t.sm.add_codes({t.prim[0]}, [&] { seen.push_back(t.sm.changes()); });
  t.apply();
  t.sm.change({t.prim[0]});
  // The figure is the id of the marked primary, not a number of marks: prim[0] gives 1, and
  // prim[2] below gives 3 after only two marks.
  EXPECT_EQ(t.sm.changes(), 1u);
  t.sm.change({t.prim[2]});
  EXPECT_EQ(t.sm.changes(), 3u);  // the most recent mark
  t.apply();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(t.sm.changes(), 0u);
}

TEST(StateManager, SecondariesAreLazyAndCachedUntilMarked) {
  Tracker t;
  int value = 1, calls = 0, never = 0;
  const auto s = t.sm.add_secondary({t.prim[0]}, [&] { return ++calls, value; });
  // Shares the primary that is marked below but is never read, so its function must not run at
  // all.
  t.sm.add_secondary({t.prim[0]}, [&] { return ++never; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(t.sm.get(s), 1);
  value = 2;
  EXPECT_EQ(t.sm.get(s), 1);  // cached
  EXPECT_EQ(calls, 1);
  t.sm.change({t.prim[1]});  // not a dependency
  EXPECT_EQ(t.sm.get(s), 1);
  t.sm.change({t.prim[0]});
  EXPECT_EQ(t.sm.get(s), 2);
  EXPECT_EQ(t.sm.get(s), 2);
  // Five reads, two evaluations: the first read and the first one after prim[0] was marked.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(never, 0);
}

TEST(StateManager, InputSecondariesCarryTheirPrimaries) {
  Tracker t;
  int stage = 0, lock = 0;
  const auto ready = t.sm.add_secondary({t.prim[0]}, [&] { return stage == 2 ? 1 : 0; });
  // Lists only prim[1], but takes prim[0] over through its input ready. The code below names no
  // primary and depends on both in the same way.
  const auto can_edit = t.sm.add_secondary({t.prim[1]}, std::array{ready}, [&](int r) { return r && lock == 0; });
  std::vector<int> enabled;
  t.sm.add_codes({}, std::array{can_edit}, [&](int e) { enabled.push_back(e); });
  t.sm.apply_changes();
  EXPECT_EQ(enabled, std::vector<int>{0});
  stage = 2;
  t.sm.change({t.prim[0]});  // only the input's primary
  t.sm.apply_changes();
  EXPECT_EQ(enabled, (std::vector<int>{0, 1}));
  // A non-zero lock turns can_edit off although ready is still 1, so the last value seen is 0.
  lock = -1;
  t.sm.change({t.prim[1]});
  t.sm.apply_changes();
  EXPECT_EQ(enabled, (std::vector<int>{0, 1, 0}));
  EXPECT_EQ(t.sm.get(can_edit), 0);
}

TEST(StateManager, InputsAreReadInOrder) {
  Tracker t;
  std::string order;
  const auto a = t.sm.add_secondary({t.prim[0]}, [&] { return order += 'a', 1; });
  const auto b = t.sm.add_secondary({t.prim[0]}, [&] { return order += 'b', 2; });
  // The inputs are given as b, a, against their creation order: x is 2 and y is 1, so the sum is
  // 21, and the letters show that b was evaluated first.
  const auto sum = t.sm.add_secondary({}, std::array{b, a}, [&](int x, int y) { return x * 10 + y; });
  EXPECT_EQ(t.sm.get(sum), 21);
  EXPECT_EQ(order, "ba");
}

TEST(StateManagerDeath, MarkingIdZeroStops) {
  state_manager sm;
  // A default-made primary has id 0, which add_primary() does not hand out. The call runs in a
  // child process, whose error output must match the text.
  EXPECT_DEATH(sm.change({state_manager::primary{}}), "ci != 0");
}

}  // namespace
