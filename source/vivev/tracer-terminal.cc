// The two questions on the terminal, read on the strand so that the event
// loop keeps serving the connection meanwhile.
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <iostream>
#include <string>
#include <system_error>

#include "corelib/print.hh"
#include "corelib/secret-prompt.hh"
#include "vivev/tracer.hh"

namespace tulk::vivev {

std::string Tracer::get_passwd(fiber_ctx& ctx) {
  const std::string prompt = str_glue(_args.user, '@', _args.host, ':', _args.port, "'s password: ").str();
  std::error_code ec;
  std::string line =
      fiber(_io_ctx.get_executor(), prompt_secret(_strand, prompt, STDIN_FILENO)).async_wait(yield(ctx, &ec));
  std::cerr << '\n' << std::flush;
  // At the end of input the question would come back for ever.
  if (ec) throw reported_error("unable to read password: " + ec.message());
  return line;
}

bool Tracer::get_retry(fiber_ctx& ctx) {
  std::cerr << "retry? (y/n): " << std::flush;
  promise<bool> p;
  future<bool> f = p.get_future();
  asio::post(_strand, [p = std::move(p)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.starts_with('y')) return std::move(p).set(true);
      if (line.starts_with('n')) return std::move(p).set(false);
    }
    std::move(p).set_error(std::make_exception_ptr(reported_error("unable to read answer: end of input")));
  });
  const bool yes = wait(ctx, std::move(f));
  std::cerr << '\n' << std::flush;
  return yes;
}

}  // namespace tulk::vivev
