// What the GUI thread queues for the window alone keeps no session whose
// owner let it go: the session ends at once, before the loop runs the
// queued call, which then reaches the window no more. The editor's canvas
// relies on it to free the session's GL tables before its context.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fix/session-impl.hh"
#include "recording-adapter.hh"
#include "recording-gl-funcs.hh"

namespace {

using namespace fix_testing;
using session_type = tulk::fix::SessionImpl<recording_adapter, null_gl>;

class SessionLifetime : public ::testing::Test {
 protected:
  void SetUp() override { tulk_test::gl_log().reset(); }
  void on_gui(const std::function<void()>& fn) { loops.run_on_gui(fn); }

  session_loops loops;
};

TEST_F(SessionLifetime, QueuedWindowCallsKeepNoClosedSession) {
  struct row {
    const char* name;
    std::function<void(session_type&)> queue;
  };
  const std::vector<row> rows = {
      // The set-up queues the login dialog; the canvas tears down before
      // dropping the session.
      {"the login dialog",
       [](session_type& s) {
         s.init_opengl(1, 640, 480);
         s.deinit_opengl();
       }},
      {"a list click's jump", [](session_type& s) { s.select_node(40); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto window = std::make_unique<recording_window>();
    auto session = std::make_shared<session_type>(loops);
    const std::weak_ptr<session_type> weak = session;
    on_gui([&] {
      session->constructed(window.get());
      r.queue(*session);
      session.reset();
    });
    EXPECT_TRUE(weak.expired());
    const auto before = static_cast<std::ptrdiff_t>(window->calls.size());
    loops.settle(std::chrono::milliseconds(50));
    EXPECT_EQ(std::vector<std::string>(window->calls.begin() + before, window->calls.end()),
              std::vector<std::string>{});
  }
}

}  // namespace
