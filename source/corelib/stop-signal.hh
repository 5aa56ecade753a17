// tulk::stop_signal: turns SIGINT and SIGTERM into a stop level for a
// long-running program (the server, the conversion tool).
//
//   stop_signal sig;
//   sig.on_stop = [&](unsigned level) { asio::post(main_loop, ...); };
//   sig.start();
//   ... run the program's own loop ...
//   sig.stop();
//   sig.join();
//
// Levels: 0 running, 1 a graceful stop was asked (the first SIGINT), 2 a
// forced stop (a second SIGINT less than 2 s after the previous one, or a
// SIGTERM at any time). A SIGINT 2 s or more after the previous one only
// restarts the 2-second window. After level 2 the watcher waits no more.
//
// Threads: the watcher runs its own single-threaded event loop on its own
// thread; on_stop is called there, so it should only post to the owner's
// loop. level() may be read on any thread. start, stop and join belong to
// the owner's thread. The signals stay caught (and are then ignored) from
// start until the object is destroyed, so a late signal cannot kill the
// program while it saves its files.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tulk {

class stop_signal {
 public:
  stop_signal();
  // Stops and joins a watcher still running.
  ~stop_signal();
  stop_signal(const stop_signal&) = delete;
  stop_signal& operator=(const stop_signal&) = delete;

  // Called on the watcher's thread with the new level (1 or 2). Set before
  // start().
  std::function<void(unsigned)> on_stop;

  // Catches SIGINT and SIGTERM and starts the watcher's thread. Throws
  // std::system_error ("add") when a signal cannot be caught. Once only.
  void start();
  // Ends the watcher's wait; its thread then ends. Any thread.
  void stop();
  // Waits for the watcher's thread to end (after stop or level 2).
  void join();

  unsigned level() const noexcept { return _level.load(); }

 private:
  void wait();
  void received(int sig);

  std::thread _thread;
  boost::asio::io_context _ioc{1};
  boost::asio::signal_set _signals{_ioc};
  std::chrono::steady_clock::time_point _last_interrupt{};
  std::atomic<unsigned> _level{0};
};

}  // namespace tulk
