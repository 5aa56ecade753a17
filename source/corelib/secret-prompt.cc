/*
 * Turns echo off and prints the prompt on the calling thread, then moves the echo switch and the
 * promise into a posted task that reads the line and completes the returned future.
 */
#include "corelib/secret-prompt.hh"

#include <boost/asio/post.hpp>

#include <iostream>
#include <system_error>
#include <utility>

#include "corelib/ask-secret.hh"
#include "corelib/error-mix.hh"

namespace tulk {

future<std::string> prompt_secret(const boost::asio::any_io_executor& ex, const std::string& prompt, int fd) {
  ask_secret secret(fd);
  // Comes before the prompt, so that a quick answer does not meet a terminal still echoing.
  secret.try_turnoff_echo();
  std::cerr << prompt << std::flush;
  promise<std::string> p;
  future<std::string> f = p.get_future();
  // Mutable because the body moves secret and p out of the closure, so it can run only once.
  boost::asio::post(ex, [fd, secret = std::move(secret), p = std::move(p)]() mutable {
    // Both outlive the inner block, as they are still needed after held is destroyed.
    std::error_code ec;
    std::string line;
    {
      // Restored before the result goes out, on this thread.
      ask_secret held = std::move(secret);
      line = read_secret_line(fd, ec);
    }
    if (ec)
      std::move(p).set_error(error_mix(ec));
    else
      std::move(p).set(std::move(line));
  });
  return f;
}

}  // namespace tulk
