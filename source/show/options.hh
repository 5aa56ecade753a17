// The viewer's command line: options, arguments, help and version texts.
//
// parse_command_line reads argv with getopt_long (global parser state: GUI
// thread only) and throws tulk::reported_error with the message of the
// first bad word; the caller prints it with the try line. A file that
// cannot be examined is such an error too ("stat error", or the file
// system's message for -i).
#pragma once

#include <ostream>

#include "show/args.hh"

namespace tulk::show {

// True when the arguments are complete; false after --help or --version
// printed their text on out.
bool parse_command_line(int argc, char** argv, SessionArgs& args, std::ostream& out);

void print_help(std::ostream& out, const char* prog);

}  // namespace tulk::show
