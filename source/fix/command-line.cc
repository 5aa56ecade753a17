/*
 * Builds the start arguments in two stages: getopt_long collects the options, then the remaining
 * repo word and the configuration files complete the connection target. The target is checked only
 * after these sources have been read, and the data path last. Help and version leave early, before
 * any of those checks.
 */
#include "fix/command-line.hh"

#include <getopt.h>

#include <iostream>
#include <stdexcept>
#include <string>

#include "corelib/cli-run.hh"
#include "corelib/config-entry.hh"
#include "corelib/file-util.hh"
#include "corelib/locator.hh"
#include "corelib/print.hh"

namespace tulk::fix {
namespace {

// Starting above every character value keeps these long-only options from colliding with short
// option letters.
enum : int { opt_help = 256, opt_version };

const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"data", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

void print_usage(const char* prog) {
  std::cout << "usage: " << prog << " [-c <cfg-file>] [-d <data>] <repo>\n"
            << "       edit the repository\n\n";
  print_help_alternative(std::cout, prog);
  std::cout << "Manually edit tracing results.\n"
               "\n"
               "Options:\n"
               "   -c, --config <cfg-file> Load extra configuration file.\n"
               "   -d, --data   <data>     Imaging data to use.\n"
               "\n"
               "Arguments:\n"
               "   <repo>               Upload to this repository.\n"
               "                        :format: [[user@]host:port/]repo-id\n"
               "\n";
  print_help_signature(std::cout);
}

// A failing test (not a missing file) is a usage error too.
bool is_file(const std::string& path, const char* context) {
  try {
    return test_file('f', path.c_str());
  } catch (const std::runtime_error& e) {
    throw reported_error(std::string(context) + e.what());
  }
}

}  // namespace

start_args parse_command_line(int argc, char** argv) {
  start_args s;
  if (argc < 2) return s;
  Session::Args& a = s.args.emplace();
  std::string config;
  // getopt keeps its position in a global, so a repeated call must start again at the first word.
  optind = 1;
  for (;;) {
    // The leading colon silences getopt's own messages and returns ':' for a missing argument,
    // apart from '?' for an unknown option; both reach the default case.
    const int c = getopt_long(argc, argv, ":c:d:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        // A repeated option overwrites the earlier value, so the last one counts.
        config = optarg;
        break;
      case 'd':
        a.data = optarg;
        break;
      case opt_help:
        print_usage(argv[0]);
        s.help = true;
        return s;
      case opt_version:
        print_tool_version(std::cout, "fix");
        s.help = true;
        return s;
      default:
        throw_getopt_error(c, argv);
        // Reached only if the call above returns, so a bad option can never continue the loop.
        throw reported_error("unrecognized option");
    }
  }
  // optind now stands at the first word that is no option; "-d x repo" leaves argc 4 minus optind
  // 3, so one.
  const int left = argc - optind;
  if (left < 1) throw reported_error("argument <repo> missing");
  if (left > 1) throw reported_error("too many arguments");
  parse_repo_argument(argv[optind], a.user, a.host, a.port, a.repo);
  if (!config.empty()) fill_client_config(config, a.host, a.port, a.user, a.password, std::cerr);
  fill_default_client_config(a.host, a.port, a.user, a.password, std::cerr);
  // Runs after both fills because the repo word may be a bare id, leaving host, port and user to
  // come from configuration.
  require_client_target(a.host, a.port, a.user);
  if (!a.data.empty() && !is_file(a.data, "in <data>: ")) throw reported_error("non-existent <data>");
  return s;
}

}  // namespace tulk::fix
