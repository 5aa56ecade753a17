/*
 * Turns argv into an export_args. parse_command_line() first walks the options, then takes the one
 * or two words left over as repository and output, and last fills the connection data from the
 * configuration file. That file is read only after the words have passed their checks. Bad input
 * leaves as a reported_error, while help and version return an empty optional.
 */
#include "export/options.hh"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "corelib/cli-run.hh"
#include "corelib/config-entry.hh"
#include "corelib/locator.hh"
#include "corelib/print.hh"

namespace tulk::exporter {
namespace {

// Long-only options start at 256, above every character code, so they cannot collide with a short
// option's letter in the switch.
enum : int { opt_raw = 256, opt_help, opt_version };

// --split takes no argument of its own: the directory is the second plain word. getopt_long needs
// the zero entry to find the end of the table.
const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"split", no_argument, nullptr, 's'},
    {"raw", no_argument, nullptr, opt_raw},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

void print_usage(const char* prog) {
  std::cout << "usage: " << prog << " [-c <cfg-file>] <repo> { <swc-file> | -s <dir> }\n"
            << "       export the repository\n\n";
  print_help_alternative(std::cout, prog);
  std::cout << "Export repository.\n"
               "\n"
               "Options:\n"
               "   -n           <num>   Export exactly <num> commits.\n"
               "   -s, --split  <dir>   Split and write to directory <dir>.\n"
               "   -c, --config <cfg-file> Load extra configuration file.\n"
               "\n"
               "Arguments:\n"
               "   <repo>               Export this repository.\n"
               "                        :format: [[user@]host:port/]repo-id\n"
               "   <swc-file>           Write to this file.\n"
               "\n";
  print_help_signature(std::cout);
}

// Decimal, 1 to 2^32-1, nothing around it: no sign and no wrapping, so
// "-5" or a too large value never becomes some other count.
std::uint32_t parse_count(const char* arg) {
  const std::string_view s(arg);
  const auto first = s.find_first_not_of(" \t\n\v\f\r");
  // strtoull would accept a sign and wrap "-5" to a huge value, so the first character after the
  // white space is tested beforehand.
  if (first != std::string_view::npos && (s[first] == '-' || s[first] == '+'))
    throw reported_error("unable to parse <num>");
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(arg, &end, 10);
  // errno reports a value beyond 64 bits, *end catches trailing text as in "12x", and the last
  // test refuses 4294967296, which the cast would turn into 0.
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) throw reported_error("unable to parse <num>");
  if (v == 0) throw reported_error("<num> should be positive");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<export_args> parse_command_line(int argc, char** argv) {
  export_args a;
  std::string config;
  // getopt keeps its position in this global; 1 starts the scan at the first word after the
  // program name.
  optind = 1;
  for (;;) {
    // The leading colon keeps getopt from printing its own messages and makes a missing argument
    // return ':' instead of '?'. Both end in the default case.
    const int c = getopt_long(argc, argv, ":c:n:sz", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        // Only remembered here, so with several -c options the last one counts.
        config = optarg;
        break;
      case 'n':
        a.count = parse_count(optarg);
        break;
      case 's':
        a.split = true;
        break;
      case 'z':
        a.compress = true;
        break;
      case opt_raw:
        a.raw = true;
        break;
      case opt_help:
        print_usage(argv[0]);
        return std::nullopt;
      case opt_version:
        print_tool_version(std::cout, "export");
        return std::nullopt;
      default:
        throw_getopt_error(c, argv);
        throw reported_error("unrecognized option");
    }
  }
  // getopt_long has moved the plain words behind the options, so they start at optind wherever the
  // user typed them.
  const int left = argc - optind;
  if (left < 1) throw reported_error("argument <repo> missing");
  if (left > 2) throw reported_error("too many arguments");
  parse_repo_argument(argv[optind], a.user, a.host, a.port, a.repo);
  // An empty name is no output at all (it would fail only after the
  // whole download).
  if (left < 2 || *argv[optind + 1] == '\0') {
    if (a.split) throw reported_error("argument <dir> missing");
    if (a.raw) throw reported_error("argument <raw-file> missing");
    throw reported_error("argument <swc-file> missing");
  }
  a.output = argv[optind + 1];
  // Runs after the repository argument is parsed, since it completes what that left open; the
  // check for a full target has to follow both.
  if (!config.empty()) fill_client_config(config, a.host, a.port, a.user, a.password, std::cerr);
  require_client_target(a.host, a.port, a.user);
  return a;
}

}  // namespace tulk::exporter
