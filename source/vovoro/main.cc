// tulk-vovoro: the collaboration server.
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "corelib/cli.hh"
#include "corelib/print.hh"
#include "vovoro/server-cli.hh"
#include "vovoro/server.hh"

namespace {

// One line (or two) written in one piece.
void say(const std::string& text) { std::cerr << text << std::flush; }

}  // namespace

// Parses the command line, moves the arguments into a server, then configures and runs it; a
// status from parsing ends the program before a server exists. Each caught exception prints one
// message and returns 1, otherwise the result of run() is returned.
int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  tulk::vovoro_server::Args args;
  try {
    if (const auto status = tulk::server_cli::parse(argc, argv, args)) return *status;
  } catch (const tulk::reported_error& e) {
    say(tulk::str_glue("error: ", e.what(), "\ntry `", argv[0], " --help' for more information.\n"));
    return 1;
  }

  std::optional<tulk::vovoro_server> server;
  server.emplace(std::move(args));
  try {
    tulk::print("pre conf");
    server->configure();
    tulk::print("post conf");
  } catch (const tulk::CliErrorMsg& e) {
    // Destroyed before the message is printed, so anything its destructor prints comes ahead of
    // the error.
    server.reset();
    say(tulk::str_glue("error: ", e.message(), '\n'));
    return 1;
  } catch (const std::exception& e) {
    server.reset();
    say(tulk::str_glue("fatal: ", e.what(), '\n'));
    return 1;
  }

  int status;
  try {
    status = server->run();
  } catch (const std::exception& e) {
    // Needs the server still alive, so it precedes reset().
    server->emergency();
    server.reset();
    say(tulk::str_glue("fatal: ", e.what(), '\n'));
    return 1;
  }
  server.reset();
  return status;
}
