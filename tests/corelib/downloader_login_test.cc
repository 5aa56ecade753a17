// Credentials of the downloader: per-server login table, Basic
// authentication, and 401 answers retried with newer credentials or with a
// login from update_login, or failed at once.
#include "corelib/downloader.hh"
#include "corelib/streambuf.hh"
#include "testutil/debug-lines.hh"
#include "testutil/https-peer.hh"
#include "testutil/test-ca.hh"
#include "downloader_results.hh"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

using namespace std::chrono_literals;
using tulk_test::http_answer;
using tulk_test::http_seen;

// Results per index (nullopt: failed) once every file has finished.
std::vector<std::optional<std::string>> fetch(boost::asio::io_context& io, const std::vector<std::string>& urls) {
  // Logins are remembered per io_context: tests that need an empty table pass a new context, and
  // those that build on earlier logins reuse one.
  tulk::downloader dl(io.get_executor(), urls);
  auto got = collect(io, dl);
  // collect() gives up at its time limit, so a stuck transfer shows here as a last progress other
  // than 1001 instead of hanging.
  EXPECT_EQ(got.progress.empty() ? 0 : got.progress.back(), 1001);
  std::vector<std::optional<std::string>> out(urls.size());
  // at() throws for an index that was not asked for. A file without a result stays nullopt, just
  // like a failed one.
  for (auto& [index, bytes] : got.files) out.at(index) = bytes;
  return out;
}

// The peer serves /public to anyone and other paths just to ann with the password right.
class DownloaderLogin : public ::testing::Test {
 protected:
  DownloaderLogin()
      : peer(ca.server(), [this](const http_seen& r) {
          if (r.target == "/public") return http_answer::ok("public");
          // Holds requests until enough have arrived, for at most five seconds in case the client
          // sends them one by one. held is never reset, so a retry finds the count already reached
          // and passes straight through.
          if (hold_denials) {
            std::unique_lock lk(m);
            ++held;
            cv.notify_all();
            cv.wait_for(lk, 5s, [&] { return held >= hold_denials; });
          }
          if (r.field("Authorization") != tulk_test::basic_auth("ann", "right"))
            return http_answer::status_only(401, "denied");
          return http_answer::ok("secret " + r.target);
        }) {
    ca.trust();
  }

  // creds includes its own '@', as in "ann:right@", or is empty.
  std::string url(const std::string& creds, const std::string& path) {
    return "https://" + creds + "127.0.0.1:" + std::to_string(peer.port()) + path;
  }
  // The transfer thread exists once a downloader of the context ran.
  void start_thread() { fetch(io, {peer.url("/public")}); }

  std::vector<std::string> lines(const std::string& captured, const std::string& prefix) {
    std::vector<std::string> out;
    // rfind from position 0 matches at the start of the message only.
    for (auto& l : tulk_test::debug_texts(captured))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Order matters: the peer's handler uses the mutex, condition and counters, so they are declared
  // before it and destroyed after it.
  tulk_test::TestCA ca;
  std::mutex m;
  std::condition_variable cv;
  int held = 0;
  std::atomic<int> hold_denials{0};
  tulk_test::https_peer peer;
  boost::asio::io_context io;
};

TEST_F(DownloaderLogin, CredentialsOfTheUrlGoAsBasicAuthentication) {
  auto got = fetch(io, {url("ann:right@", "/api/pending/p")});
  EXPECT_EQ(got[0], std::optional<std::string>("secret /api/pending/p"));
  auto seen = peer.requests();
  // One request means the credentials went out at once, without waiting for a 401.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/pending/p");
  EXPECT_EQ(seen[0].field("Authorization"), tulk_test::basic_auth("ann", "right"));
  // The server's credentials come from the table now, whatever a URL says.
  got = fetch(io, {url("bob:other@", "/b"), url("", "/c")});
  // The peer would refuse bob, so success shows that ann's stored login was sent.
  EXPECT_EQ(got[0], std::optional<std::string>("secret /b"));
  EXPECT_EQ(got[1], std::optional<std::string>("secret /c"));
}

TEST_F(DownloaderLogin, RefusedWithoutNewLoginFailsAtOnce) {
  for (const char* creds : {"", "ann:wrong@"}) {
    // A new context per round keeps the table empty; otherwise the second round would use what the
    // first one left.
    boost::asio::io_context own;
    tulk_test::stderr_capture capture;
    auto t0 = std::chrono::steady_clock::now();
    auto got = fetch(own, {url(creds, "/api/pending/p")});
    // Far below the ten seconds of collect(), which tells a prompt failure from one that ran out
    // of time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(got[0].has_value()) << creds;
    auto text = capture.take();
    EXPECT_EQ(lines(text, "1emit request login").size(), 1u);
    EXPECT_EQ(text.find("wrong"), std::string::npos);  // no password in debug lines
  }
}

TEST_F(DownloaderLogin, QueuedLoginIsTakenAndTheRefusedBodyDropped) {
  // The thread has to exist before update_login, so that the login is queued for it.
  start_thread();
  tulk::downloader::update_login("ann", "right");
  tulk_test::stderr_capture capture;
  auto got = fetch(io, {url("ann:wrong@", "/s")});
  // An exact match also shows that the body "denied" did not end up in front of the real one.
  EXPECT_EQ(got[0], std::optional<std::string>("secret /s"));
  auto text = capture.take();
  EXPECT_EQ(lines(text, "Set new password: "),
            std::vector<std::string>{"Set new password: https://127.0.0.1:" + std::to_string(peer.port()) + "/"});
  EXPECT_EQ(text.find("right"), std::string::npos);
  // The refused request and its single retry.
  EXPECT_EQ(peer.count("/s"), 2u);
}

TEST_F(DownloaderLogin, TwoLoginsBeforeARefusalUseTheFirst) {
  struct {
    const char *first, *second;
    bool ok;
  } cases[] = {{"right", "bad", true}, {"bad", "right", false}};
  // The retry takes the login queued first, so "bad" before "right" fails although a good one was
  // supplied.
  for (auto& c : cases) {
    boost::asio::io_context own;
    fetch(own, {peer.url("/public")});
    tulk::downloader::update_login("ann", c.first);
    tulk::downloader::update_login("ann", c.second);
    auto got = fetch(own, {url("ann:wrong@", "/t")});
    EXPECT_EQ(got[0].has_value(), c.ok) << c.first;
  }
}

TEST_F(DownloaderLogin, TwoRefusalsOfOneServerNeedOneLogin) {
  start_thread();
  hold_denials = 2;  // both requests are in before either is refused
  tulk::downloader::update_login("ann", "right");
  tulk_test::stderr_capture capture;
  auto got = fetch(io, {url("ann:wrong@", "/x"), url("ann:wrong@", "/y")});
  hold_denials = 0;
  EXPECT_EQ(got[0], std::optional<std::string>("secret /x"));
  EXPECT_EQ(got[1], std::optional<std::string>("secret /y"));
  auto text = capture.take();
  EXPECT_EQ(lines(text, "Set new password: ").size(), 1u);
  // One refusal takes the queued login; the other finds that the table has changed since its
  // request and retries with that, without needing a second login.
  EXPECT_EQ(lines(text, "Reset password: ").size(), 1u);
}

}  // namespace
