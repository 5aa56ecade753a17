// tulk-export's command line: options, the two arguments, the connection
// data missing from them filled from the configuration file, and the help
// and version texts.
#pragma once

#include <optional>

#include "export/args.hh"

namespace tulk::exporter {

// Parses argv with getopt_long (argument permutation), reads the file of
// --config for what the locator left open and checks that host, port and
// user are known. Throws tulk::reported_error with the message to show.
// --help and --version print their text on stdout and give nothing, the
// options before them already applied.
std::optional<export_args> parse_command_line(int argc, char** argv);

}  // namespace tulk::exporter
