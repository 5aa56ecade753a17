// The downloader against a scripted HTTPS peer on 127.0.0.1: lists, the
// cache, prefetch lines, progress, failures, credentials and shutdown. Each
// test has its own io_context, hence its own transfer thread and cache.
#include "corelib/downloader.hh"
#include "corelib/file-util.hh"
#include "corelib/streambuf.hh"
#include "testutil/debug-lines.hh"
#include "testutil/https-peer.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"
#include "downloader_results.hh"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tulk_test::http_answer;
using tulk_test::http_seen;

struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lk(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(m);
    cv.wait_for(lk, 10s, [&] { return open; });
  }
};

class Downloader : public ::testing::Test {
 protected:
  void SetUp() override { ca.trust(); }
  void TearDown() override { tulk::downloader::set_cache_limit(std::int64_t{1} << 30); }

  tulk_test::TestCA ca;
};

std::string body_for(const std::string& target) { return "content of " + target + std::string(target.size() * 37, 'x'); }

http_answer serve_all(const http_seen& r) {
  if (r.target.rfind("/missing", 0) == 0) return http_answer::status_only(404);
  return http_answer::ok(body_for(r.target));
}

TEST_F(Downloader, ListOfTwentyOneResultPerIndex) {
  tulk_test::https_peer peer(ca.server(), serve_all);
  boost::asio::io_context io;
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) urls.push_back(peer.url("/api/data/p/ch0/f" + std::to_string(i) + ".webm"));
  tulk::downloader dl(io.get_executor(), urls);
  auto out = collect(io, dl);
  ASSERT_FALSE(out.progress.empty());
  EXPECT_EQ(out.progress.back(), 1001);
  for (std::size_t k = 0; k + 1 < out.progress.size(); ++k) EXPECT_LT(out.progress[k], 1000);
  EXPECT_EQ(out.results, 20);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(out.files[i].has_value()) << i;
    EXPECT_EQ(*out.files[i], body_for("/api/data/p/ch0/f" + std::to_string(i) + ".webm"));
    EXPECT_EQ(peer.count("/api/data/p/ch0/f" + std::to_string(i) + ".webm"), 1u);
  }
}

TEST_F(Downloader, PrefetchLines) {
  tulk_test::https_peer peer(ca.server(), serve_all);
  tulk_test::https_peer other(ca.server(), serve_all);
  boost::asio::io_context io;
  std::vector<std::string> urls = {peer.url("/api/data/p/a/x.webm"), peer.url("/api/data/p/a/y.webm"),
                                   other.url("/api/data/p/a/o.webm"), peer.url("/api/data/p/b/z.webm"),
                                   peer.url("/api/data/p/a/w.webm?q=1#f")};
  tulk::downloader dl(io.get_executor(), urls);
  auto out = collect(io, dl);
  EXPECT_EQ(out.results, 5);
  std::map<std::string, std::vector<std::string>> lines;
  for (auto& r : peer.requests()) lines[r.target] = r.all("TulkWillGet");
  EXPECT_EQ(lines["/api/data/p/a/x.webm"], (std::vector<std::string>{"y.webm", "../b/z.webm", "w.webm?q=1#f"}));
  EXPECT_TRUE(lines["/api/data/p/a/y.webm"].empty());
  EXPECT_TRUE(lines["/api/data/p/b/z.webm"].empty());
  EXPECT_TRUE(lines["/api/data/p/a/w.webm?q=1"].empty());
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_TRUE(other.requests()[0].all("TulkWillGet").empty());

  tulk::downloader one(io.get_executor(), peer.url("/api/data/p/a/single.webm"));
  collect(io, one);
  EXPECT_TRUE(peer.requests().back().all("TulkWillGet").empty());
}

TEST_F(Downloader, PrefetchLinesOfALongListSpreadOverRequests) {
  tulk_test::https_peer peer(ca.server(), serve_all);
  boost::asio::io_context io;
  std::vector<std::string> urls;
  for (int i = 0; i < 100; ++i) urls.push_back(peer.url("/api/data/p/f" + std::to_string(i)));
  tulk::downloader dl(io.get_executor(), urls);
  EXPECT_EQ(collect(io, dl).results, 100);
  std::map<std::string, std::vector<std::string>> lines;
  for (auto& r : peer.requests()) lines[r.target] = r.all("TulkWillGet");
  ASSERT_EQ(lines["/api/data/p/f0"].size(), 64u);
  EXPECT_EQ(lines["/api/data/p/f0"].front(), "f1");
  EXPECT_EQ(lines["/api/data/p/f0"].back(), "f64");
  ASSERT_EQ(lines["/api/data/p/f1"].size(), 35u);
  EXPECT_EQ(lines["/api/data/p/f1"].front(), "f65");
  for (int i = 2; i < 100; ++i) EXPECT_TRUE(lines["/api/data/p/f" + std::to_string(i)].empty()) << i;
}

TEST_F(Downloader, ProgressHalfThenAll) {
  gate g;
  tulk_test::https_peer peer(ca.server(), [&](const http_seen& r) {
    if (r.target == "/slow") g.wait();
    return http_answer::ok(body_for(r.target));
  });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  tulk::downloader dl(io.get_executor(), std::vector<std::string>{peer.url("/fast"), peer.url("/slow")});
  std::vector<int> seen;
  bool first = false, second = false;
  dl.async_wait([&](const std::error_code& ec, int progress) {
    EXPECT_FALSE(ec);
    seen.push_back(progress);
    auto [file, index] = dl.get();
    EXPECT_TRUE(file);
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(dl.get().first);
    first = true;
  });
  for (int i = 0; i < 500 && !first; ++i) io.run_for(20ms);
  ASSERT_EQ(seen, std::vector<int>{499});
  dl.async_wait([&](const std::error_code&, int progress) {
    seen.push_back(progress);
    auto [file, index] = dl.get();
    EXPECT_TRUE(file);
    EXPECT_EQ(index, 1u);
    second = true;
  });
  g.release();
  io.restart();
  for (int i = 0; i < 500 && !second; ++i) io.run_for(20ms);
  EXPECT_EQ(seen, (std::vector<int>{499, 1001}));
}

TEST_F(Downloader, FailuresFailTheItemAndCacheNothing) {
  tulk_test::https_peer peer(ca.server(), [](const http_seen& r) {
    static const std::map<std::string, int> codes = {{"/missing", 404}, {"/", 302},       {"/api/data/p", 500},
                                                     {"/busy", 503},    {"/created", 201}, {"/teapot", 418}};
    auto it = codes.find(r.target);
    if (it == codes.end()) return http_answer::ok("fine");
    http_answer a = http_answer::status_only(it->second, "not the file");
    if (it->second == 302) a.fields.emplace_back("Location", "/login.html");
    return a;
  });
  boost::asio::io_context io;
  const std::vector<std::string> targets = {"/missing", "/", "/api/data/p", "/busy", "/created", "/teapot"};
  std::vector<std::string> urls;
  for (auto& t : targets) urls.push_back(peer.url(t));
  urls.push_back("http://127.0.0.1:" + std::to_string(peer.port()) + "/plain");
  urls.push_back(peer.url("/good"));
  for (int round = 1; round <= 2; ++round) {
    tulk::downloader dl(io.get_executor(), urls);
    auto out = collect(io, dl);
    EXPECT_EQ(out.progress.back(), 1001);
    for (std::uint32_t i = 0; i + 1 < urls.size(); ++i) EXPECT_FALSE(out.files[i].has_value()) << urls[i];
    EXPECT_EQ(out.files[urls.size() - 1], std::optional<std::string>("fine"));
    // A failed file is not cached: the second round asks again.
    for (auto& t : targets) EXPECT_EQ(peer.count(t), static_cast<std::size_t>(round)) << t;
  }
  EXPECT_EQ(peer.count("/plain"), 0u);
  EXPECT_EQ(peer.count("/good"), 1u);
}

TEST_F(Downloader, FailedFileReportsStreamError) {
  tulk_test::https_peer peer(ca.server(), serve_all);
  boost::asio::io_context io;
  tulk::downloader dl(io.get_executor(), peer.url("/missing/a"));
  auto out = collect(io, dl);
  ASSERT_EQ(out.codes.size(), 1u);
  EXPECT_EQ(out.codes[0], std::make_error_code(std::io_errc::stream));
  EXPECT_EQ(out.progress[0], 1001);
}

TEST_F(Downloader, CertificateOfAnotherHostFails) {
  auto wrong = ca.issue("other", {"other.example"}, {});
  auto self = ca.self_signed("self");
  for (auto* cert : {&wrong, &self}) {
    tulk_test::https_peer peer(*cert, serve_all);
    boost::asio::io_context io;
    tulk::downloader dl(io.get_executor(), peer.url("/file"));
    auto out = collect(io, dl);
    EXPECT_EQ(out.progress, std::vector<int>{1001});
    EXPECT_FALSE(out.files[0].has_value());
    EXPECT_EQ(peer.count("/file"), 0u);
  }
}

TEST_F(Downloader, SameUrlOneTransfer) {
  gate g;
  tulk_test::https_peer peer(ca.server(), [&](const http_seen& r) {
    g.wait();
    return http_answer::ok(body_for(r.target));
  });
  boost::asio::io_context io;
  const std::string url = peer.url("/api/data/p/same.webm");
  const std::string with_creds = "https://ann:pw@127.0.0.1:" + std::to_string(peer.port()) + "/api/data/p/same.webm";
  tulk::downloader twice(io.get_executor(), std::vector<std::string>{url, url});
  tulk::downloader creds(io.get_executor(), std::string(with_creds));
  ASSERT_TRUE(peer.wait_requests(1));
  g.release();
  auto a = collect(io, twice);
  auto b = collect(io, creds);
  EXPECT_EQ(a.results, 2);
  EXPECT_EQ(a.files[0], std::optional<std::string>(body_for("/api/data/p/same.webm")));
  EXPECT_EQ(a.files[1], a.files[0]);
  EXPECT_EQ(b.files[0], a.files[0]);
  EXPECT_EQ(peer.count("/api/data/p/same.webm"), 1u);
}

TEST_F(Downloader, CompleteFilesComeAtOnceInListOrder) {
  tulk_test::https_peer peer(ca.server(), serve_all);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::string> urls = {peer.url("/c"), peer.url("/a"), peer.url("/b")};
  {
    tulk::downloader first(io.get_executor(), urls);
    collect(io, first);
  }
  tulk::downloader again(io.get_executor(), urls);
  std::vector<std::uint32_t> order;
  int progress = -2;
  again.async_wait([&](const std::error_code& ec, int p) {
    EXPECT_FALSE(ec);
    progress = p;
    for (auto [file, index] = again.get(); file; std::tie(file, index) = again.get()) order.push_back(index);
  });
  io.restart();
  for (int i = 0; i < 100 && progress == -2; ++i) io.run_for(10ms);
  EXPECT_EQ(progress, 1001);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(Downloader, FinishesBeforeTheFirstWaitAreQueued) {
  tulk_test::https_peer peer(ca.server(), serve_all);
  boost::asio::io_context io;
  tulk::downloader dl(io.get_executor(), std::vector<std::string>{peer.url("/1"), peer.url("/2"), peer.url("/3")});
  EXPECT_THROW(dl.get(), std::future_error);
  ASSERT_TRUE(peer.wait_requests(3));
  std::this_thread::sleep_for(1s);  // the transfer thread settles them
  auto out = collect(io, dl);
  EXPECT_EQ(out.progress, std::vector<int>{1001});
  EXPECT_EQ(out.results, 3);
}

TEST_F(Downloader, EmptyListNeverCompletes) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  bool called = false;
  {
    tulk::downloader dl(io.get_executor(), std::vector<std::string>{});
    EXPECT_THROW(dl.get(), std::future_error);
    dl.async_wait([&called, token = std::move(token)](const std::error_code&, int) { called = true; });
    io.run_for(100ms);
    EXPECT_FALSE(called);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  io.restart();
  io.run_for(20ms);
  EXPECT_FALSE(called);
}

TEST_F(Downloader, BadUrlThrowsFromTheConstructor) {
  tulk_test::https_peer peer(ca.server(), serve_all);
  boost::asio::io_context io;
  try {
    tulk::downloader dl(io.get_executor(), std::vector<std::string>{peer.url("/ok"), "not a url"});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "curl_url_set err");
  }
  boost::asio::any_io_executor none;
  EXPECT_THROW(tulk::downloader(none, peer.url("/ok")), boost::asio::execution::bad_executor);
}

TEST_F(Downloader, AtMostTwoTransfersRun) {
  gate g1;
  gate g2;
  tulk_test::https_peer peer(ca.server(), [&](const http_seen& r) {
    if (r.target == "/1") g1.wait();
    if (r.target != "/1") g2.wait();
    return http_answer::ok(body_for(r.target));
  });
  boost::asio::io_context io;
  tulk::downloader dl(io.get_executor(), std::vector<std::string>{peer.url("/1"), peer.url("/2"), peer.url("/3")});
  ASSERT_TRUE(peer.wait_requests(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.requests().size(), 2u);
  g1.release();
  EXPECT_TRUE(peer.wait_requests(3, 5s));
  g2.release();
  auto out = collect(io, dl);
  EXPECT_EQ(out.results, 3);
}

TEST_F(Downloader, LeastRecentlyRequestedGoesFirst) {
  tulk_test::https_peer peer(ca.server(), [](const http_seen&) { return http_answer::ok(std::string(1000, 'v')); });
  tulk::downloader::set_cache_limit(2500);
  boost::asio::io_context io;
  for (const char* t : {"/t1", "/t2"}) {
    tulk::downloader dl(io.get_executor(), peer.url(t));
    collect(io, dl);
  }
  {
    // Held while it completes: 3000 bytes, over the limit; /t1 goes, and
    // /t2 stays since 2000 bytes are within it.
    tulk::downloader dl(io.get_executor(), peer.url("/t3"));
    collect(io, dl);
    tulk::downloader again(io.get_executor(), peer.url("/t3"));
    collect(io, again);
  }
  std::this_thread::sleep_for(100ms);
  for (const char* t : {"/t2", "/t3", "/t1"}) {
    tulk::downloader dl(io.get_executor(), peer.url(t));
    auto out = collect(io, dl);
    EXPECT_EQ(out.files[0], std::optional<std::string>(std::string(1000, 'v')));
  }
  EXPECT_EQ(peer.count("/t1"), 2u);
  EXPECT_EQ(peer.count("/t2"), 1u);
  EXPECT_EQ(peer.count("/t3"), 1u);
}

TEST_F(Downloader, EarlyFinishInAList) {
  tulk_test::https_peer peer(ca.server(), [](const http_seen& r) {
    if (r.target == "/parked") return http_answer::parked();
    return http_answer::ok("first");
  });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::string> urls(30000, peer.url("/parked"));
  urls[0] = peer.url("/first");
  std::optional<tulk::downloader> dl;
  dl.emplace(io.get_executor(), urls);
  const bool early = peer.count("/first") == 1;
  std::vector<std::pair<int, std::uint32_t>> seen;
  dl->async_wait([&](const std::error_code& ec, int progress) {
    EXPECT_FALSE(ec);
    for (auto [file, index] = dl->get(); file; std::tie(file, index) = dl->get()) {
      seen.emplace_back(progress, index);
      EXPECT_EQ(slurp(*file), "first");
    }
  });
  for (int i = 0; i < 250 && seen.empty(); ++i) io.run_for(20ms);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<int, std::uint32_t>{0, 0}));  // 1 of 30000: 0 per mille
  EXPECT_FALSE(dl->get().first);
  std::cerr << "first file served before the list was registered: " << early << "\n";
  EXPECT_EQ(peer.count("/parked"), 1u);
  dl.reset();
}

TEST_F(Downloader, ParkedRequestAndShutdownWithinTwoSeconds) {
  tulk_test::https_peer peer(ca.server(), [](const http_seen&) { return http_answer::parked(); });
  auto t0 = std::chrono::steady_clock::now();
  std::optional<tulk::downloader> kept;
  {
    boost::asio::io_context io;
    {
      tulk::downloader dl(io.get_executor(), peer.url("/api/data/p/never.webm"));
      ASSERT_TRUE(peer.wait_requests(1));
      t0 = std::chrono::steady_clock::now();
    }
    io.stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // A downloader that outlives its context: its file failed at the shutdown.
  {
    boost::asio::io_context io;
    kept.emplace(io.get_executor(), peer.url("/api/data/p/never2.webm"));
    kept->async_wait([](const std::error_code&, int) { ADD_FAILURE() << "posted to a context that is gone"; });
    ASSERT_TRUE(peer.wait_requests(2));
    t0 = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto [file, index] = kept->get();
  EXPECT_FALSE(file);
  EXPECT_EQ(index, 0u);
  kept.reset();
}

TEST_F(Downloader, UnwantedTransferCancelledOnlyWhenOthersNeedTheThread) {
  gate g;
  tulk_test::https_peer peer(ca.server(), [&](const http_seen& r) {
    if (r.target == "/a") g.wait();
    if (r.target == "/b") return http_answer::parked();
    return http_answer::ok(body_for(r.target));
  });
  boost::asio::io_context io;
  {
    // Alone: dropped while running, it completes and stays cached.
    std::optional<tulk::downloader> dl;
    dl.emplace(io.get_executor(), peer.url("/a"));
    ASSERT_TRUE(peer.wait_requests(1));
    dl.reset();
    g.release();
    std::this_thread::sleep_for(300ms);
    tulk::downloader again(io.get_executor(), peer.url("/a"));
    EXPECT_EQ(collect(io, again).files[0], std::optional<std::string>(body_for("/a")));
    EXPECT_EQ(peer.count("/a"), 1u);
  }
  {
    // With another transfer starting: cancelled, so the next request asks again.
    std::optional<tulk::downloader> dl;
    dl.emplace(io.get_executor(), peer.url("/b"));
    ASSERT_TRUE(peer.wait_requests(2));
    dl.reset();
    tulk::downloader other(io.get_executor(), peer.url("/c"));
    collect(io, other);
    tulk::downloader again(io.get_executor(), peer.url("/b"));
    EXPECT_TRUE(peer.wait_requests(4));
    EXPECT_EQ(peer.count("/b"), 2u);
  }
}

TEST_F(Downloader, WhenIdleOnlyNotes) {
  tulk_test::https_peer peer(ca.server(), serve_all);
  boost::asio::io_context io;
  tulk::downloader dl(io.get_executor(), peer.url("/x"));
  collect(io, dl);
  tulk::downloader::when_idle(peer.url("/idle"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer.count("/idle"), 0u);
}

// A program that asks reads file:// URLs from disk; until then they fail
// like any other scheme but HTTPS (a failure is not cached).
TEST_F(Downloader, FileUrlsOnlyWhenTheProgramAllowsThem) {
  tulk_test::TempDir dir;
  const auto path = dir / "cat.txt";
  tulk_test::write_file(path, "[c]\nlocation=a.nrrd\n");
  const std::string url = tulk::to_url_if_path(path.string());
  ASSERT_TRUE(url.starts_with("file://")) << url;
  {
    boost::asio::io_context io;
    tulk::downloader dl(io.get_executor(), std::string(url));
    auto out = collect(io, dl);
    ASSERT_EQ(out.files.count(0), 1u);
    EXPECT_FALSE(out.files[0]);
  }
  tulk::downloader::allow_file_urls();
  boost::asio::io_context io;
  tulk::downloader dl(io.get_executor(), std::string(url));
  auto out = collect(io, dl);
  ASSERT_EQ(out.files.count(0), 1u);
  ASSERT_TRUE(out.files[0]);
  EXPECT_EQ(*out.files[0], "[c]\nlocation=a.nrrd\n");
}

// A file past the file limit fails and keeps nothing; one within it, and
// every file once the limit is lifted, arrives whole.
TEST_F(Downloader, FilesPastTheFileLimitFail) {
  tulk_test::https_peer peer(ca.server(), [](const http_seen& r) {
    return http_answer::ok(std::string(r.target == "/big" ? 300000 : 1000, 'x'));
  });
  tulk::downloader::set_file_limit(200000);
  boost::asio::io_context io;
  {
    tulk::downloader dl(io.get_executor(), std::vector<std::string>{peer.url("/big"), peer.url("/small")});
    auto out = collect(io, dl);
    EXPECT_FALSE(out.files[0]);
    EXPECT_EQ(out.files[1], std::optional<std::string>(std::string(1000, 'x')));
  }
  tulk::downloader::set_file_limit(UINT64_MAX);
  tulk::downloader dl(io.get_executor(), peer.url("/big"));
  auto out = collect(io, dl);
  EXPECT_EQ(out.files[0], std::optional<std::string>(std::string(300000, 'x')));
}

}  // namespace
