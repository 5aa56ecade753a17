/*
 * Reads the program's arguments into the settings for the start window. Options are scanned first,
 * then the single repository argument is split into its parts, and configuration files are
 * consulted before the connection target is checked. Usage mistakes leave as exceptions.
 */
#include "proofread/command-line.hh"

#include <getopt.h>

#include <iostream>
#include <stdexcept>
#include <string>

#include "corelib/cli-run.hh"
#include "corelib/config-entry.hh"
#include "corelib/file-util.hh"
#include "corelib/locator.hh"
#include "corelib/print.hh"

namespace tulk::proofread {
namespace {

// Starting at 256 keeps these codes clear of any option character, so they cannot collide with
// 'c'.
enum : int { opt_help = 256, opt_version };

const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

void print_usage(const char* prog) {
  std::cout << "usage: " << prog << " [-c <cfg-file>] <repo>\n"
            << "       proofread the repository\n\n";
  print_help_alternative(std::cout, prog);
  std::cout << "Proofread tracing results.\n"
               "\n"
               "Options:\n"
               "   -c, --config <cfg-file> Load extra configuration file.\n"
               "\n"
               "Arguments:\n"
               "   <repo>               Proofread this repository.\n"
               "                        :format: [[user@]host:port/]repo-id\n"
               "\n";
  print_help_signature(std::cout);
}

}  // namespace

// There are three outcomes besides a full result: no arguments returns the defaults without
// setting given, help or version prints and returns nullopt, and bad usage throws.
std::optional<start_args> parse_command_line(int argc, char** argv) {
  start_args s;
  if (argc < 2) return s;
  s.given = true;
  window_args& a = s.args;
  std::string config;
  // getopt keeps its position in this global, so it is reset for the function to work when called
  // again.
  optind = 1;
  for (;;) {
    // The leading colon makes getopt print nothing itself and return ':' for a missing option
    // value; both that and '?' end in the default case.
    const int c = getopt_long(argc, argv, ":c:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        config = optarg;
        break;
      case opt_help:
        print_usage(argv[0]);
        return std::nullopt;
      case opt_version:
        print_tool_version(std::cout, "proofread");
        return std::nullopt;
      default:
        throw_getopt_error(c, argv);
        throw reported_error("unrecognized option");
    }
  }
  const int left = argc - optind;
  if (left < 1) throw reported_error("argument <repo> missing");
  if (left > 1) throw reported_error("too many arguments");
  parse_repo_argument(argv[optind], a.user, a.host, a.port, a.repo);
  a.examine_enabled = true;
  // The repository argument is parsed first because these lookups take its host, port and user.
  // The file given with -c comes before the default one.
  if (!config.empty()) fill_client_config(config, a.host, a.port, a.user, a.password, std::cerr);
  fill_default_client_config(a.host, a.port, a.user, a.password, std::cerr);
  require_client_target(a.host, a.port, a.user);
  return s;
}

}  // namespace tulk::proofread
