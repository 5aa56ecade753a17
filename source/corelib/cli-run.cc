#include "corelib/cli-run.hh"

#include <getopt.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "corelib/home-page.hh"
#include "corelib/print.hh"

namespace tulk {
namespace {

bool flush_stdout() {
  std::cout.flush();
  return std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

int run_cli(const char* prog, const std::function<int()>& body) {
  int status = 1;
  bool failed = true;
  try {
    status = body();
    failed = false;
  } catch (const reported_error& e) {
    std::cerr << "error: " << e.what() << "\ntry `" << prog << " --help' for more information.\n";
  } catch (const CliErrorMsg& e) {
    std::cerr << "error: " << e.message() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "fatal: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "fatal: unknown failure\n";
  }
  // Output the body left buffered; after a failure one message is enough.
  if (!flush_stdout() && !failed) {
    std::cerr << "fatal: failed to write to standard output\n";
    return 1;
  }
  return status;
}

void throw_getopt_error(int c, char** argv) {
  if (c != ':' && c != '?') return;
  // Past a whole word optind names the next one; an unknown letter inside
  // a group of short options ("-qz") leaves optind on its own word, so the
  // letter is shown on its own.
  const std::string word = c == '?' && optopt > 0 && optopt < 256 ? std::string{'-', static_cast<char>(optopt)}
                                                                  : std::string(argv[optind - 1]);
  if (c == ':') throw reported_error("option `" + word + "' requires an argument");
  throw reported_error("unrecognized option `" + word + "'");
}

void print_help_alternative(std::ostream& os, const char* prog) {
  os << "   or: " << prog << " --help|--version\n"
     << "       display this help or version information, and exit\n\n";
}

void print_help_signature(std::ostream& os) { os << "Tulk " TULK_VERSION "\n" TULK_HOMEPAGE_LINE "\n"; }

void print_tool_version(std::ostream& os, const char* tool) {
  os << tool << " (Tulk) " TULK_VERSION "\n"
     << "Copyright (C) the Tulk authors.\n"
     << "This program comes with ABSOLUTELY NO WARRANTY.\n";
}

}  // namespace tulk
