/*
 * Turns the command line into server arguments, or into an exit status when only help or version
 * text was asked for. parse runs getopt_long over the short and long options, hands a -b value to
 * parse_bind and rethrows its runtime_error as reported_error. Options take effect as they are
 * read: a later -b or -d replaces an earlier one, and args may already be partly filled when a
 * later word throws.
 */
#include "vovoro/server-cli.hh"

#include <getopt.h>

#include <iostream>
#include <stdexcept>
#include <string>

#include "corelib/launcher.hh"
#include "corelib/locator.hh"
#include "corelib/print.hh"

#ifndef TULK_HOMEPAGE
#define TULK_HOMEPAGE "https://tulk.example.org/"
#endif

namespace tulk::server_cli {
namespace {

// Values from 256 up cannot equal an option letter, so parse can tell a long-only option in optopt
// from a short one.
enum : int { opt_help = 256, opt_version };

const option kLongOptions[] = {
    {"bind", required_argument, nullptr, 'b'},
    {"dir", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

void write_usage(std::ostream& out, const char* prog) {
  out << "usage: " << prog << " [-b <host:port>] [-d <dir>]\n"
      << "       start the server\n"
      << "\n"
      << "   or: " << prog << " --help|--version\n"
      << "       display this help or version information, and exit\n"
      << "\n"
      << "Server for distributed tracing.\n"
      << "\n"
      << "Options:\n"
      << "   -b, --bind <host:port> Bind to this address.\n"
      << "   -d, --dir  <dir>     Directory for configuration files and tracing results.\n"
      << "\n"
      << "Tulk " TULK_VERSION "\n"
      << "Homepage: <" TULK_HOMEPAGE ">\n";
}

// The last colon splits, so "[::1]:8080" gives host "[::1]", brackets kept, and port 8080. Neither
// output changes if a check or parse_port throws.
void parse_bind(std::string_view arg, std::string& host, uint16_t& port) {
  const auto colon = arg.rfind(':');
  if (colon == std::string_view::npos) throw std::runtime_error("wrong HOST:PORT");
  if (colon == 0) throw std::runtime_error("empty HOST");
  if (colon + 1 == arg.size()) throw std::runtime_error("empty PORT");
  const std::string_view p = arg.substr(colon + 1);
  port = parse_port(p.data(), p.size());
  host = arg.substr(0, colon);
}

std::optional<int> parse(int argc, char** argv, vovoro_server::Args& args) {
  optind = 0;  // a full restart of getopt's scan
  opterr = 0;
  for (;;) {
    // The leading ':' makes a missing argument come back as ':' and not as '?', which keeps the
    // two error messages apart.
    const int c = getopt_long(argc, argv, ":b:d:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'b':
        try {
          parse_bind(optarg, args.host, args.port);
        } catch (const std::runtime_error& e) {
          throw reported_error(e.what());
        }
        break;
      case 'd':
        args.dir = optarg;
        break;
      case opt_help:
        write_usage(std::cout, argv[0]);
        return 0;
      case opt_version:
        cli_version();
        return 0;
      case ':':
        throw reported_error(str_glue("option `", argv[optind - 1], "' requires an argument").str());
      default: {
        // An unknown short option is named by its letter (it may sit in a
        // group); anything else by the word as written.
        const std::string word =
            optopt > 0 && optopt < 256 ? std::string{'-', static_cast<char>(optopt)} : argv[optind - 1];
        throw reported_error(str_glue("unrecognized option `", word, "'").str());
      }
    }
  }
  if (optind < argc) throw reported_error("too many arguments");
  return std::nullopt;
}

}  // namespace tulk::server_cli
