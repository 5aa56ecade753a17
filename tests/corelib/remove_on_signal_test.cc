// Files being built go when a signal ends the program, the signal's own
// end stays; what was placed, or came after the guard, stays.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corelib/remove-on-signal.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;

TEST(RemoveOnSignalDeathTest, SignalRemovesTheFilesAndEndsTheProgram) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    tulk_test::TempDir tmp;
    const fs::path a = tmp / "a.tmp", lock = tmp / "a.tmp-lock", kept = tmp / "kept";
    tulk_test::write_file(kept, "x");
    tulk_test::write_file(a, "half");
    tulk_test::write_file(lock, "");
    // The child is forked here and shares the folder.
    EXPECT_EXIT(
        {
          tulk::remove_on_signal guard;
          guard.add(a.string());
          guard.add(lock.string());
          std::raise(sig);
        },
        testing::KilledBySignal(sig), "");
    EXPECT_FALSE(fs::exists(a)) << sig;
    EXPECT_FALSE(fs::exists(lock)) << sig;
    EXPECT_TRUE(fs::exists(kept)) << sig;
  }
}

TEST(RemoveOnSignalDeathTest, SignalBetweenCreationAndAddWaitsForTheAdd) {
  tulk_test::TempDir tmp;
  const fs::path a = tmp / "a.tmp";
  EXPECT_EXIT(
      {
        tulk::remove_on_signal guard;
        {
          const tulk::remove_on_signal::creating creating;
          tulk_test::write_file(a, "");
          std::raise(SIGINT);  // before the guard knows the file
          guard.add(a.string());
        }
        std::_Exit(0);  // not reached: the scope's end takes the signal
      },
      testing::KilledBySignal(SIGINT), "");
  EXPECT_FALSE(fs::exists(a));
}

TEST(RemoveOnSignalDeathTest, ClearedOrGoneGuardRemovesNothing) {
  tulk_test::TempDir tmp;
  const fs::path placed = tmp / "placed";
  tulk_test::write_file(placed, "whole");
  EXPECT_EXIT(
      {
        tulk::remove_on_signal guard;
        guard.add(placed.string());
        guard.clear();
        std::raise(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(fs::exists(placed));
  EXPECT_EXIT(
      {
        { tulk::remove_on_signal guard; guard.add(placed.string()); }
        std::raise(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(fs::exists(placed));
}

}  // namespace
