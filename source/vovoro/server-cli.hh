// The command line of tulk-vovoro. Uses getopt_long, whose state is
// process-wide: call from one thread at a time.
#pragma once

#include <optional>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "vovoro/server.hh"

namespace tulk::server_cli {

// Fills args from the options. --help and --version write their text to
// stdout and give the exit status 0; otherwise the result is empty. Throws
// tulk::reported_error for a bad option, argument or operand.
std::optional<int> parse(int argc, char** argv, vovoro_server::Args& args);

// The usage text; prog is the program path.
void write_usage(std::ostream& out, const char* prog);

// Splits a -b argument at its last colon; throws std::runtime_error.
void parse_bind(std::string_view arg, std::string& host, uint16_t& port);

}  // namespace tulk::server_cli
