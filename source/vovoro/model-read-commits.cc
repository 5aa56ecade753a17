// Stored records in bulk, for streaming a range of commits to a client.
#include <array>
#include <stdexcept>
#include <string>

#include "corelib/encode.hh"
#include "corelib/streambuf.hh"
#include "vovoro/model-priv.hh"

// Hands sink the stored bytes of the commits from next up to, not including, upto, and returns the
// number to resume from. Commits in the history's tail are passed over without telling the caller.
// A commit missing from the archive throws, by when sink may already have had earlier ones.
std::uint32_t vovoro_model::read_commits(const tulk::commit_history& history, std::uint32_t next,
                                         std::uint32_t upto, std::size_t bytes,
                                         const std::function<void(std::span<const char>)>& sink) const {
  if (next >= upto) return upto;
  if (!_priv->_archive) throw std::runtime_error("no commit " + std::to_string(next));
  const tulk::archive& a = *_priv->_archive;
  const auto& tail = history.tail();  // newest first
  // Read backwards the tail rises, so held only moves forward alongside next.
  auto held = tail.rbegin();
  std::array<char, 32> buf;
  std::array<char, 16384> scratch;
  std::size_t sent = 0;
  tulk::archive::scanner scan(a);
  // The budget is checked between commits, so the last may overshoot: with bytes 100 and records
  // of 60, two go out.
  for (; next < upto && sent < bytes; ++next) {
    while (held != tail.rend() && *held < next) ++held;
    if (held != tail.rend() && *held == next) continue;
    const std::string_view name = tulk::to_string_lex(buf, next);
    switch (scan.find(name)) {
      case tulk::archive::scanner::found::none: throw std::runtime_error("no commit " + std::to_string(next));
      case tulk::archive::scanner::found::whole: {
        const std::span<const char> b = scan.bytes();
        sink(b);
        sent += b.size();
        break;
      }
      case tulk::archive::scanner::found::chunked: {
        // Larger than one archive chunk (rare): read through a stream.
        std::unique_ptr<tulk::Streambuf> in = a.reader_streambuf(name);
        if (!in) throw std::runtime_error("no commit " + std::to_string(next));
        for (;;) {
          const std::streamsize n = in->sgetn(scratch.data(), static_cast<std::streamsize>(scratch.size()));
          if (n < 0) throw std::runtime_error("commit " + std::to_string(next) + ": read failed");
          if (n > 0) sink({scratch.data(), static_cast<std::size_t>(n)});
          sent += static_cast<std::size_t>(n);
          // A short read ends the record; one of exactly 16384 bytes takes a second read, giving
          // 0.
          if (static_cast<std::size_t>(n) < scratch.size()) break;
        }
        in->close();
        break;
      }
    }
  }
  return next;
}
