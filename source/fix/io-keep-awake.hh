// Keeps the thread of an io_context from going to sleep in its reactor
// while a fiber on it waits for a short round trip (a commit's reply, its
// catch-up): a handler that posts itself again until the guard ends or a
// time limit has passed. While a handler is queued the context polls its
// sockets without blocking, so a reply is read as it lands rather than
// after the thread's wake-up, which costs about as much as a loopback round
// trip. Other handlers run in between as usual; nothing but timing changes.
//
//   {
//     tulk::io_keep_awake awake(ctx.get_executor(), std::chrono::milliseconds(2));
//     r = await(ctx, home, api.commit(...));
//   }  // the spinning stops here at the latest
//
// Ownership: the guard and its queued handler share one flag. Threads:
// made and ended on the context's own thread; the handler runs there.
// Cost: that thread's core while it lasts, so the limit stays short.
// Errors: none; a context that is stopped drops the handler.
#pragma once

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "corelib/fiber.hh"

namespace tulk {

class io_keep_awake {
 public:
  io_keep_awake(const io_executor& ex, std::chrono::steady_clock::duration limit)
      : _on(std::make_shared<std::atomic<bool>>(true)) {
    boost::asio::post(ex, spin{ex, _on, std::chrono::steady_clock::now() + limit});
  }
  ~io_keep_awake() { _on->store(false, std::memory_order_relaxed); }
  io_keep_awake(const io_keep_awake&) = delete;
  io_keep_awake& operator=(const io_keep_awake&) = delete;

 private:
  struct spin {
    io_executor ex;
    std::shared_ptr<std::atomic<bool>> on;
    std::chrono::steady_clock::time_point end;
    void operator()() const {
      if (on->load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
        boost::asio::post(ex, *this);
    }
  };

  std::shared_ptr<std::atomic<bool>> _on;
};

}  // namespace tulk
