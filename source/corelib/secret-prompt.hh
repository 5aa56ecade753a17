// The password question of the client programs: the prompt on stderr with
// the terminal echo off, the line read on a given executor (a strand over a
// worker pool, so the event loop goes on while the user types).
//
//   std::string pw = tulk::fiber(io_ex, tulk::prompt_secret(strand, "ann@host:1's password: "))
//                        .async_wait(tulk::yield(ctx, &ec));
//
// The reading task owns the echo switch, so the terminal is restored on
// that thread before the future completes, on every path. The future holds
// the line (read_secret_line) or its error (secret_end_of_input() when
// input ended first). The text read is never printed or logged.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <string>

#include "corelib/future.hh"

namespace tulk {

future<std::string> prompt_secret(const boost::asio::any_io_executor& ex, const std::string& prompt, int fd = 0);

}  // namespace tulk
