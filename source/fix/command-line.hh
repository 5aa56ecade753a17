// The command line of tulk-fix: options, the <repo> word and the client
// configuration files, turned into the session's connection arguments.
//
// No words at all: no option is read, no file either, and the arguments
// stay disengaged (the window asks through the login dialog).
// Errors are thrown as tulk::reported_error with the text main prints
// after "error: "; --help and --version print on stdout and give help.
// Main thread only (getopt).
#pragma once

#include <optional>

#include "fix/session.hh"

namespace tulk::fix {

struct start_args {
  bool help = false;  // a text was printed: leave with status 0
  std::optional<Session::Args> args;
};

start_args parse_command_line(int argc, char** argv);

}  // namespace tulk::fix
