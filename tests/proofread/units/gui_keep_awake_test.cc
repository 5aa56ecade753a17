// gui_keep_awake: while a guard lives the event loop does not block waiting
// for events; it blocks again once the guard ends or its limit has passed.
// A single-shot timer bounds each wait, so a loop that blocks comes back
// at that timer and not before.
#include "proofread/gui-keep-awake.hh"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using tulk::proofread::gui_keep_awake;

constexpr int BOUND_MS = 300;

// Milliseconds one blocking pass of the loop takes, a timer at BOUND_MS
// waking it at the latest.
qint64 one_waiting_pass() {
  QTimer bound;
  bound.setSingleShot(true);
  bound.start(BOUND_MS);
  QElapsedTimer clock;
  clock.start();
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return clock.elapsed();
}

class GuiKeepAwake : public testing::Test {
 protected:
  int argc = 1;
  char name[16] = "gui_keep_awake";
  char* argv[2] = {name, nullptr};
  QCoreApplication app{argc, argv};
};

TEST_F(GuiKeepAwake, TheLoopDoesNotBlockWhileTheGuardLivesAndBlocksAgainAfterIt) {
  std::optional<gui_keep_awake> awake;
  awake.emplace(1h);
  for (int i = 0; i < 3; ++i) EXPECT_LT(one_waiting_pass(), BOUND_MS / 2) << "pass " << i;
  awake.reset();
  EXPECT_GE(one_waiting_pass(), BOUND_MS - 50);
}

TEST_F(GuiKeepAwake, TheLimitEndsTheSpinningWhileTheGuardLives) {
  const gui_keep_awake awake(1ms);
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 20) QCoreApplication::processEvents();
  EXPECT_GE(one_waiting_pass(), BOUND_MS - 50);
}

}  // namespace
