// The io thread of Application::exec: runs an io_context on a thread of its
// own while the Qt loop runs, keeping it busy with a work guard.
//
// finish() drops the guard, waits until the io_context runs out of work
// (at most the given time), then stops it and joins the thread; the
// destructor does the same for a caller that leaves by an exception. A
// handler that throws is printed on stderr ("error: " and the text) and the
// io_context runs on. Used by the thread that made it; the io_context must
// outlive it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tulk::application_PRIV {

class io_runner {
 public:
  // Starts the thread; throws std::system_error when it cannot.
  explicit io_runner(boost::asio::io_context& io);
  ~io_runner();
  io_runner(const io_runner&) = delete;
  io_runner& operator=(const io_runner&) = delete;

  void finish(std::chrono::milliseconds wait);

 private:
  static void run(boost::asio::io_context& io, std::promise<void> ended);

  boost::asio::io_context& _io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
  std::future<void> _ended;
  std::thread _thread;
};

}  // namespace tulk::application_PRIV
