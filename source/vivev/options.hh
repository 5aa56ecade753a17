// tulk-vivev's command line: options, the repository locator, the two
// configuration files for what the locator left open, and the help and
// version texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vivev/tracer.hh"

namespace tulk::vivev {

struct command_line {
  // Set for a run against a server.
  std::optional<Tracer::Args> args;
  // Set with --train: the parameter file and the sample files.
  std::optional<std::string> train;
  std::vector<std::string> samples;
  // --help or --version was printed.
  bool done = false;
};

// getopt_long with argument permutation; throws tulk::reported_error with
// the message to show after "error: ". The default configuration file is
// "home/.tulk/config" under the working directory.
command_line parse_command_line(int argc, char** argv);

}  // namespace tulk::vivev
