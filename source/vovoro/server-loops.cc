// The network threads: event loops of their own for protocol sessions, so
// that TLS and the socket writes of many connections run side by side.
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "vovoro/server-priv.hh"

namespace tulk {

namespace asio = boost::asio;

namespace {

constexpr unsigned kMostNetThreads = 64;

// TULK_NET_THREADS, or half the processors (at most 8): a loop spends
// most of its time in TLS and in the kernel's socket writes and wake-ups.
unsigned net_threads_from_environment() {
  const unsigned fallback = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  const char* text = std::getenv("TULK_NET_THREADS");
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (errno || *end || *text == '-' || n > kMostNetThreads) {
    std::cerr << str_glue("warning: TULK_NET_THREADS `", text, "' ignored (0 to ", kMostNetThreads, ")\n").str()
              << std::flush;
    return fallback;
  }
  return static_cast<unsigned>(n);
}

// How long a network thread stays awake after its last event; while the
// one commit out is its session's, how long it waits awake for its result.
constexpr std::chrono::microseconds kStayAwake{250};
constexpr std::chrono::microseconds kAwaitCommit{3000};

// Runs the loop until it stops or runs out of work. After each event it
// polls awake for a moment before it sleeps in the kernel: a client's next
// request comes about a round trip later, and waking a sleeping thread
// costs about as much again. A commit's result comes a sync later, longer
// than that moment: for a lone committing client the thread waits awake
// for it. (Many clients keep the loops busy; threads all polling through
// their syncs would take the processors from the commit queue.)
void serve(const vovoro_server::PRIV::Loop& loop, const std::atomic<std::uint32_t>& all_commits_out) {
  boost::asio::io_context& io = loop.io;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    if (io.poll() != 0) {
      last = std::chrono::steady_clock::now();
      continue;
    }
    if (io.stopped()) return;
    const auto idle = std::chrono::steady_clock::now() - last;
    if (idle < kStayAwake) continue;
    if (idle < kAwaitCommit && loop.commits_out == 1 && all_commits_out.load(std::memory_order_relaxed) == 1)
      continue;
    if (io.run_one() == 0) return;
    last = std::chrono::steady_clock::now();
  }
}

}  // namespace

void vovoro_server::PRIV::start_loops() {
  const unsigned n = net_threads_from_environment();
  for (unsigned i = 0; i < n; ++i) {
    auto t = std::make_unique<NetThread>();
    t->serving.emplace(t->io.get_executor());
    // Makes the loop's reactor now: its descriptors are open from the start,
    // not from its first connection.
    boost::asio::steady_timer(t->io).cancel();
    t->thread = std::thread([this, l = &t->loop] { serve(*l, commits_out); });
    net_threads.push_back(std::move(t));
  }
}

void vovoro_server::PRIV::stop_loops(bool forced) {
  for (const auto& t : net_threads) {
    if (forced) {
      t->io.stop();
      continue;
    }
    asio::post(t->io, [this, l = &t->loop] { stop_sessions(*l); });
    t->serving.reset();
  }
}

void vovoro_server::PRIV::join_loops() {
  for (const auto& t : net_threads)
    if (t->thread.joinable()) t->thread.join();
}

vovoro_server::PRIV::Loop& vovoro_server::PRIV::next_loop() {
  if (net_threads.empty()) return main_loop;
  next_net = (next_net + 1) % net_threads.size();
  return net_threads[next_net]->loop;
}

}  // namespace tulk
