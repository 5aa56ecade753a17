// Collecting a tulk::future's outcome in tests.
#pragma once

#include "corelib/future.hh"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <optional>
#include <system_error>

namespace tulk_test {

// Runs f's continuation on a fresh io_context and returns the outcome; a
// continuation that never runs fails the test (and yields ETIMEDOUT).
template <class T>
tulk::likely<T> outcome_of(tulk::future<T>&& f) {
  boost::asio::io_context io;
  std::optional<tulk::likely<T>> got;
  std::move(f).async_wait(io.get_executor(), [&](tulk::likely<T>&& r) { got.emplace(std::move(r)); });
  io.run();
  EXPECT_TRUE(got.has_value()) << "the continuation never ran";
  return got ? std::move(*got) : tulk::likely<T>(std::error_code(ETIMEDOUT, std::generic_category()));
}

}  // namespace tulk_test
