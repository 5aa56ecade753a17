/*
 * Runs an io_context on its own thread and ends it in two stages: dropping the work guard lets
 * run() drain, and the future set at the thread's end tells finish() whether it must stop the
 * context before joining.
 */
#include "guilib/detail/io-runner.hh"

#include "corelib/print.hh"

#include <cstdio>
#include <exception>
#include <utility>

namespace tulk::application_PRIV {

io_runner::io_runner(boost::asio::io_context& io) : _io(io), _work(boost::asio::make_work_guard(io)) {
  // A context that was stopped or ran dry earlier would otherwise return from run() at once.
  _io.restart();
  std::promise<void> ended;
  _ended = ended.get_future();
  _thread = std::thread(&io_runner::run, std::ref(_io), std::move(ended));
}

io_runner::~io_runner() {
  if (_thread.joinable()) finish(std::chrono::seconds(5));
}

void io_runner::finish(std::chrono::milliseconds wait) {
  _work.reset();
  if (_ended.wait_for(wait) != std::future_status::ready) {
    // A stalled peer must not keep the program from ending.
    print("io stop");
    _io.stop();
  }
  _thread.join();
}

void io_runner::run(boost::asio::io_context& io, std::promise<void> ended) {
  print("begin run");
  for (;;) {
    try {
      // After a handler threw, run() may be entered again without restart(); only a normal return
      // leaves the loop.
      io.run();
      break;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "error: unknown exception\n");
    }
  }
  print("end run");
  ended.set_value();
}

}  // namespace tulk::application_PRIV
