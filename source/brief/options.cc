/*
 * Fills an options struct from the command line in one getopt_long loop, then takes what is left
 * as file names. Numeric values pass through parse_number and a range check at once, so a bad
 * value throws before later options are looked at. Help and version end the parse early with
 * false, before the check that a file was given.
 */
#include "brief/options.hh"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "corelib/cli-run.hh"
#include "corelib/print.hh"

namespace tulk::brief {
namespace {

// Starting at 256 keeps these values apart from the characters ':' and '?', which getopt_long
// returns for errors.
enum : int { opt_sparsity = 256, opt_f1score, opt_dist, opt_help, opt_version };

// An optional argument is taken only when joined with '=': "--dist=5" sets the step, while "--dist
// 5" leaves 5 among the files.
const option kLongOptions[] = {
    {"sparsity", required_argument, nullptr, opt_sparsity},
    {"f1score", required_argument, nullptr, opt_f1score},
    {"dist", optional_argument, nullptr, opt_dist},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// The whole text must be one number; an empty text is none.
double parse_number(const char* text) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an older ERANGE would
  // be mistaken for a failure.
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno == ERANGE || end == text || *end != '\0') throw reported_error("failed to parse number");
  return v;
}

void print_usage(const char* prog) {
  std::cout << "usage: " << prog << " <swc-file> ...\n       show summary statistics\n\n";
  print_help_alternative(std::cout, prog);
  std::cout << "Show summary statistics.\n"
               "\n"
               "Options:\n"
               "\n"
               "   --sparsity <r>       Calculate sparsity histogram.\n"
               "                        Density estimated in spheres with\n"
               "                        radius <r>.\n"
               "\n"
               "   --f1score <ref>      Calculate F1 score with <ref>.\n"
               "Arguments:\n"
               "   <swc-file>           Input file.\n"
               "\n";
  print_help_signature(std::cout);
}

}  // namespace

bool parse_options(int argc, char** argv, options& out) {
  optind = 1;
  for (;;) {
    // The leading ':' stops getopt_long from printing its own messages and makes a missing
    // argument return ':' instead of '?'.
    const int c = getopt_long(argc, argv, ":", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case opt_sparsity:
        out.radius = parse_number(optarg);
        // Written as a negation so that "nan", which strtod accepts, is refused too.
        if (!(out.radius > 0)) throw reported_error("positive number expected for <r>");
        break;
      case opt_f1score:
        out.reference = optarg;
        break;
      case opt_dist:
        out.dist = true;
        // Without a value the step stays infinite, and no edge is resampled.
        if (!optarg) break;
        if (std::strcmp(optarg, "test") == 0) {
          out.dist_test = true;
        } else {
          out.step = parse_number(optarg);
          // A step of 0 or less would insert endless entries.
          if (!(out.step > 0)) throw reported_error("positive number expected for <step>");
        }
        break;
      case opt_help:
        print_usage(argv[0]);
        return false;
      case opt_version:
        print_tool_version(std::cout, "brief");
        return false;
      default:
        throw_getopt_error(c, argv);
        throw reported_error("unrecognized option");
    }
  }
  // This holds for --dist=test as well, although that mode reads no files.
  if (optind >= argc) throw reported_error("argument <swc-file> missing");
  out.files.assign(argv + optind, argv + argc);
  return true;
}

}  // namespace tulk::brief
