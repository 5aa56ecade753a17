// tulk-convert's command line: the options (getopt_long, argument
// permutation), the checks that run after them, the repository locator and
// the configuration file, and the help and version texts.
#pragma once

#include <iosfwd>
#include <optional>

#include "convert/args.hh"

namespace tulk::convert {

// Parses argv. Throws tulk::reported_error with the exact message to show
// (many end in their own line feed). --help and --version print their text
// on stdout and give nothing; the options before them are already checked.
// Reading a configuration file may print one warning line on stderr.
std::optional<convert_args> parse_command_line(int argc, char** argv);

// Asks "Continue? [Y/N]: " on err and reads lines from in until one starts
// with y, Y, n or N; end of input is no.
bool get_confirmation(std::istream& in, std::ostream& err);

}  // namespace tulk::convert
