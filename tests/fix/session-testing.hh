// A session over the recording adapter beside a real tulk-vovoro: accounts
// of every tier that matters, a project with a catalog, and helpers that
// start the chain and wait for the window's calls.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <memory>
#include <string>

#include "export/export-run.hh"
#include "fix/session-impl.hh"
#include "recording-adapter.hh"
#include "vovoro/server-fixture.hh"
#include "xdg-homes.hh"

namespace fix_testing {

using session_type = tulk::fix::SessionImpl<recording_adapter, null_gl>;
using tulk::fix::SessionStage;

inline constexpr const char* kRootPw = "r00t-Secret";
inline constexpr const char* kAnnPw = "ann-Secret-42";

// Global A, close-up B, global C.
inline constexpr const char* kCatalog =
    "[A]\nlocation=a.nrrd\nsize=10 10 10\n"
    "[B]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n"
    "[C]\nlocation=c.nrrd\nsize=20 20 20\n";

class SessionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.write_tables({{"root", 0, kRootPw}, {"ann", 2, kAnnPw}, {"proof", 3, "proof-pw"}, {"lock", 10, "lock-pw"}},
                     {{"brain", 1}, {"bare", 1}, {"singular", 1}, {"meshes", 1}});
    tulk_test::write_file(srv.conf / "DATA" / "brain.catalog", kCatalog);
    tulk_test::write_file(srv.conf / "DATA" / "singular.catalog",
                          "[S]\nlocation=s.nrrd\nsize=10 10 10\ndirection=1 0 0 2 0 0 0 0 1\n");
    tulk_test::write_file(srv.conf / "DATA" / "meshes.catalog", "");
    // A project's tier for a user comes from its access list.
    tulk_test::write_file(srv.conf / "ACL" / "brain", "proof:3\n");
  }
  void TearDown() override {
    std::weak_ptr<session_type> weak = session;
    session.reset();
    window.reset();
    loops.run_until([&] { return weak.expired(); }, std::chrono::seconds(5));
  }

  // A session for user@127.0.0.1:<port>/repo, constructed with its window.
  void make_session(const std::string& user, const std::string& password, const std::string& repo = "brain",
                    const std::string& host = "127.0.0.1", std::uint16_t port = 0) {
    session = std::make_shared<session_type>(loops);
    session->_args = tulk::fix::Session::Args{user, password, host, port ? port : srv.port, repo, {}};
    window = std::make_unique<recording_window>();
    on_gui([&] { session->constructed(window.get()); });
  }
  // Runs fn on the GUI loop and waits for it.
  void on_gui(const std::function<void()>& fn) { loops.run_on_gui(fn); }
  void login() {
    on_gui([&] { session->login(); });
  }
  bool wait_call(std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return loops.run_until([&] { return window->has(prefix); }, limit);
  }
  // A critical box, raised on the GUI thread or posted from the io thread
  // (the connection chain's steps: login, select, catalog, state).
  bool has_box() const { return window->has("critical_error") || window->has("ui_critical_error"); }
  // Waits until the first load has ended (the model free again, or a box).
  bool wait_loaded() {
    return loops.run_until(
        [&] { return (session->stage() == SessionStage::Ready && session->prelock_model() == 0) || has_box(); });
  }
  std::string calls() const {
    std::string all;
    for (const auto& c : window->calls) all += c + "\n";
    return all;
  }

  server_testing::server_fixture srv;
  session_loops loops;
  std::unique_ptr<recording_window> window;
  std::shared_ptr<session_type> session;
};

}  // namespace fix_testing
