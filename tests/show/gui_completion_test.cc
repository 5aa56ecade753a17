// How work comes back to the GUI thread, without a display: a completion
// runs only while its window exists and always lets its session go; the
// main-context executor runs posted work once and keeps the first
// exception of work it ran inline.
#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <stdexcept>
#include <thread>

#include "show-fixture.hh"
#include "show/gui-completion.hh"
#include "show/main-context.hh"

namespace {

using tulk::show::MainWindow;
using tulk::show::Session;

// Runs what is ready on the default main context.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(GuiCompletion, WithoutWindowNothingRunsAndTheSessionGoes) {
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  auto session = std::make_shared<Session>(*ctx, tulk::show::SessionArgs{});
  std::weak_ptr<Session> weak = session;
  static int ran = 0;
  ran = 0;
  tulk::show::post_gui_completion<int>(std::move(session), 7, [](Session&, MainWindow*, int&) { ++ran; });
  EXPECT_FALSE(weak.expired());  // the pending completion holds it
  drain();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(weak.expired());
}

TEST(GuiCompletion, WithWindowTheStepGetsItAndTheResult) {
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  auto session = std::make_shared<Session>(*ctx, tulk::show::SessionArgs{});
  // Any object stands in for the window: the step only gets it back.
  GObject* window = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_weak_ref_set(&session->_window, window);
  static GObject* seen = nullptr;
  static int result = 0;
  tulk::show::post_gui_completion<int>(session, 7, [](Session&, MainWindow* w, int& r) {
    seen = reinterpret_cast<GObject*>(w);
    result = r;
  });
  drain();
  EXPECT_EQ(seen, window);
  EXPECT_EQ(result, 7);
  g_object_unref(window);
  EXPECT_EQ(session->window_ref(), nullptr);  // gone with its last reference
}

TEST(MainContext, PostedWorkRunsOnceOnTheContext) {
  gtk::MainContext main(nullptr);
  int ran = 0;
  std::thread poster([&] { main.post([&] { ++ran; }); });
  poster.join();
  EXPECT_EQ(ran, 0);
  drain();
  drain();
  EXPECT_EQ(ran, 1);
}

TEST(MainContext, InlineWorkKeepsTheFirstException) {
  gtk::MainContext main(nullptr);
  ASSERT_TRUE(g_main_context_acquire(main.context()));
  int ran = 0;
  main.execute([&] { ++ran; });
  EXPECT_EQ(ran, 1);  // at once: this thread owns the context
  main.execute([] { throw std::runtime_error("first"); });
  main.execute([] { throw std::runtime_error("second"); });
  g_main_context_release(main.context());
  ASSERT_TRUE(main.first_exception());
  try {
    std::rethrow_exception(main.first_exception());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

}  // namespace
