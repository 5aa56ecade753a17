// The command line of tulk-proofread: options, the <repo> word and the
// client configuration files, turned into window arguments.
//
// Errors are thrown as tulk::reported_error with the text main prints
// after "error: "; --help and --version print on stdout and give nullopt.
// Reads the working directory's "home/.tulk/config" only when arguments
// were given and something is still missing. Main thread only (getopt).
#pragma once

#include <optional>

#include "proofread/window-args.hh"

namespace tulk::proofread {

struct start_args {
  bool given = false;  // the command line had at least one word
  window_args args;
};

// nullopt: help or version printed, leave with status 0.
std::optional<start_args> parse_command_line(int argc, char** argv);

}  // namespace tulk::proofread
