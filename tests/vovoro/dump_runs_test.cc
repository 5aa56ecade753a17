// dump_runs: one snapshot run per repository; wishes during a run become
// one more run after it, and every waiter is called once, after the run
// that covers its wish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vovoro/dump-runs.hh"

namespace {

using tulk::dump_runs;

// Records which waiters have been handed back, in order.
struct waiters {
  std::vector<std::string> called;
  dump_runs::callback make(std::string tag) {
    return [this, tag = std::move(tag)] { called.push_back(tag); };
  }
};

void call(std::vector<dump_runs::callback>&& fs) {
  for (auto& f : fs) f();
}

TEST(DumpRuns, WishesDuringARunBecomeOneMoreRun) {
  dump_runs runs;
  waiters w;
  EXPECT_TRUE(runs.ask("a", w.make("first")));
  EXPECT_FALSE(runs.ask("a", w.make("second")));
  EXPECT_FALSE(runs.ask("a"));
  EXPECT_FALSE(runs.ask("a", w.make("third")));

  dump_runs::ended e = runs.finish("a");
  EXPECT_TRUE(e.again);
  call(std::move(e.done));
  EXPECT_EQ(w.called, std::vector<std::string>{"first"});

  e = runs.finish("a");  // the one run for the three wishes
  EXPECT_FALSE(e.again);
  call(std::move(e.done));
  EXPECT_EQ(w.called, (std::vector<std::string>{"first", "second", "third"}));

  EXPECT_TRUE(runs.ask("a"));  // idle again
}

TEST(DumpRuns, RepositoriesRunApart) {
  dump_runs runs;
  EXPECT_TRUE(runs.ask("a"));
  EXPECT_TRUE(runs.ask("b"));
  EXPECT_FALSE(runs.ask("b"));
  EXPECT_FALSE(runs.finish("a").again);
  EXPECT_TRUE(runs.finish("b").again);
  EXPECT_TRUE(runs.ask("a"));
}

TEST(DumpRuns, DropHandsBackEveryWaiterAndIdles) {
  dump_runs runs;
  waiters w;
  EXPECT_TRUE(runs.ask("a", w.make("running")));
  EXPECT_FALSE(runs.ask("a", w.make("next")));
  call(runs.drop("a"));
  EXPECT_EQ(w.called, (std::vector<std::string>{"running", "next"}));
  EXPECT_TRUE(runs.ask("a"));
}

TEST(DumpRuns, FinishOrDropWithoutARunDoNothing) {
  dump_runs runs;
  const dump_runs::ended e = runs.finish("none");
  EXPECT_FALSE(e.again);
  EXPECT_TRUE(e.done.empty());
  EXPECT_TRUE(runs.drop("none").empty());
}

}  // namespace
