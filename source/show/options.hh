// The viewer's command line: options, arguments, help and version texts.
//
// parse_command_line reads argv with getopt_long (global parser state: GUI
// thread only) and throws tulk::reported_error with the message of the
// first bad word; the caller prints it with the try line. A file that
// cannot be examined is such an error too ("stat error", or the file
// system's message for -i).
#pragma once

#include <optional>
#include <ostream>

#include "show/args.hh"

namespace tulk::show {

// True when the arguments are complete; false after --help or --version
// printed their text on out.
bool parse_command_line(int argc, char** argv, SessionArgs& args, std::ostream& out);

void print_help(std::ostream& out, const char* prog);

// The answer to a command line that opens no window (--help, --version or
// a refusal), printed as the "command-line" handler prints it, and its exit
// status; nothing when the arguments are complete. Needs no display, so
// main asks before GTK opens one. argv itself is left in its order.
std::optional<int> answer_without_window(int argc, char** argv);

}  // namespace tulk::show
