// The password prompt: echo off on a terminal, one line read from standard
// input on the reading strand, the terminal restored by the reader.
#include <unistd.h>

#include <iostream>

#include "corelib/secret-prompt.hh"
#include "corelib/print.hh"
#include "export/exporter.hh"

namespace tulk::exporter {

std::string Exporter::get_passwd(fiber_ctx& ctx, std::error_code& ec) {
  const std::string prompt = str_glue(_args.user, '@', _args.host, ':', _args.port, "'s password: ").str();
  std::string got = fiber(_io.get_executor(), prompt_secret(_read_strand, prompt, STDIN_FILENO)).async_wait(yield(ctx, &ec));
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
