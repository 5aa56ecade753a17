// Taking a downloader's results in tests: wait, drain get(), wait again,
// until progress 1001, running the io_context meanwhile.
#pragma once

#include "corelib/downloader.hh"
#include "corelib/streambuf.hh"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace std::chrono_literals;

inline std::string slurp(tulk::Streambuf& sb) {
  std::string out;
  char buf[65536];
  for (std::streamsize n; (n = sb.sgetn(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct outcome {
  std::map<std::uint32_t, std::optional<std::string>> files;  // nullopt: failed
  std::vector<int> progress;
  std::vector<std::error_code> codes;
  int results = 0;
};

// Waits and takes results until progress 1001 (or the time is up).
inline outcome collect(boost::asio::io_context& io, tulk::downloader& dl, std::chrono::milliseconds limit = 10s) {
  auto work = boost::asio::make_work_guard(io);
  outcome out;
  bool done = false;
  std::function<void()> arm = [&] {
    dl.async_wait([&](const std::error_code& ec, int progress) {
      out.progress.push_back(progress);
      out.codes.push_back(ec);
      // {null, 0} is the end, or item 0 failed: the first one while item 0
      // is unknown counts as its failure, and the next ends the loop (a
      // later success of item 0 replaces it).
      bool zero_seen = false;
      for (;;) {
        auto [file, index] = dl.get();
        if (!file && index == 0) {
          if (zero_seen || out.files.count(0)) break;
          zero_seen = true;
        }
        out.files[index] = file ? std::optional<std::string>(slurp(*file)) : std::nullopt;
      }
      out.results = static_cast<int>(out.files.size());
      if (progress == 1001)
        done = true;
      else
        arm();
    });
  };
  arm();
  io.restart();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) io.run_for(20ms);
  return out;
}

}  // namespace
