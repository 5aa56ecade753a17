// The password prompt: echo off on a terminal, one line read from standard
// input on the reading strand, the terminal restored by the reader.
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <iostream>

#include "corelib/ask-secret.hh"
#include "corelib/print.hh"
#include "export/exporter.hh"

namespace tulk::exporter {
namespace {

// Standard input ended before a password was typed.
class input_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "password input"; }
  std::string message(int) const override { return "end of input"; }
};

const input_category kInput;

std::error_code end_of_input() { return {1, kInput}; }

// One line of fd, without its LF and CRs; the end of input also ends it
// but is an error when nothing came before it.
std::string read_line(int fd, std::error_code& ec) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = std::error_code(errno, std::generic_category());
      return line;
    }
    if (n == 0) {
      if (line.empty()) ec = end_of_input();
      return line;
    }
    if (c == '\n') return line;
    if (c != '\r') line.push_back(c);
  }
}

}  // namespace

std::string Exporter::get_passwd(fiber_ctx& ctx, std::error_code& ec) {
  const std::string prompt = str_glue(_args.user, '@', _args.host, ':', _args.port, "'s password: ").str();
  ask_secret secret(STDIN_FILENO);
  secret.try_turnoff_echo();
  std::cerr << prompt << std::flush;
  promise<std::string> p;
  future<std::string> f = p.get_future();
  asio::post(_read_strand, [secret = std::move(secret), p = std::move(p)]() mutable {
    std::error_code read_ec;
    std::string line;
    {
      // Restored before the result goes out, on this thread.
      ask_secret held = std::move(secret);
      line = read_line(STDIN_FILENO, read_ec);
    }
    if (read_ec)
      std::move(p).set_error(error_mix(read_ec));
    else
      std::move(p).set(std::move(line));
  });
  std::string got = fiber(_io.get_executor(), std::move(f)).async_wait(yield(ctx, &ec));
  std::cerr << '\n' << std::flush;
  return got;
}

void Exporter::ask_password(fiber_ctx& ctx) {
  while (_args.password.empty()) {
    std::error_code ec;
    _args.password = get_passwd(ctx, ec);
    if (ec) throw reported_error("unable to read password: " + ec.message());
  }
}

}  // namespace tulk::exporter
