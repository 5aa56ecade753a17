/*
 * Waits for signals on a private event loop and turns them into level changes and callbacks. Each
 * wait delivers one signal, so the handler must arm the next; when it does not, the loop runs out
 * of work and its thread ends.
 */
#include "corelib/stop-signal.hh"

#include "corelib/invariant.hh"
#include "corelib/print.hh"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <iostream>
#include <system_error>

namespace tulk {

namespace {
constexpr std::chrono::seconds kForceWindow{2};
}  // namespace

stop_signal::stop_signal() = default;

stop_signal::~stop_signal() {
  stop();
  join();
}

void stop_signal::start() {
  TULK_INVARIANT(!_thread.joinable());
  for (int sig : {SIGINT, SIGTERM}) {
    boost::system::error_code ec;
    _signals.add(sig, ec);
    if (ec) throw std::system_error(ec, "add");
  }
  // The wait is armed before the thread starts, since run() returns at once when nothing is
  // pending.
  wait();
  _thread = std::thread([this] { _ioc.run(); });
}

void stop_signal::stop() {
  // Posted, because a signal_set must not be used from two threads at once.
  boost::asio::post(_ioc, [this] { _signals.cancel(); });
}

void stop_signal::join() {
  if (_thread.joinable()) _thread.join();
}

void stop_signal::wait() {
  _signals.async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      std::cerr << str_glue("failed to wait signal: ", ec.message(), '\n').str() << std::flush;
      return;
    }
    received(sig);
  });
}

void stop_signal::received(int sig) {
  print("sig: ", sig);
  const auto now = std::chrono::steady_clock::now();
  if (sig == SIGINT && _level.load() == 0) {
    _level = 1;
    if (on_stop) on_stop(1);
    _last_interrupt = now;
    return wait();
  }
  // With interrupts at 0, 3 and 4 s, the second only moves the window and the third, 1 s later,
  // forces the stop.
  if (sig == SIGINT && now - _last_interrupt >= kForceWindow) {
    _last_interrupt = now;
    return wait();
  }
  _level = 2;
  if (on_stop) on_stop(2);
}

}  // namespace tulk
