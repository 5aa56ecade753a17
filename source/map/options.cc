/*
 * Turns argv into filters in option order and jobs with their output names. Each --xform or
 * --decimate appends a closure, so options may repeat and mix, while a later -o replaces an
 * earlier one. File arguments are handled after the option loop, when the final pattern is known,
 * and the resulting names are checked for clashes before any job runs.
 */
#include "map/options.hh"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <unordered_map>

#include "corelib/cli-run.hh"
#include "corelib/print.hh"
#include "map/map-impl.hh"
#include "map/name-pattern.hh"
#include "map/xform.hh"

namespace tulk::map {
namespace {

// Values from 256 up cannot collide with the character codes that getopt_long returns for short
// options and errors.
enum : int { opt_decimate = 256, opt_help, opt_version };

const option kLongOptions[] = {
    {"xform", required_argument, nullptr, 'x'},
    {"output", required_argument, nullptr, 'o'},
    {"decimate", required_argument, nullptr, opt_decimate},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

Filter decimate_filter(const char* arg) {
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(arg, &end);
  // The first number must stop right at the colon: "5:0.5" leaves end on ':', and the second
  // number then has to use up the rest. errno catches values out of range.
  if (errno != 0 || *end != ':') throw reported_error("failed to parse <d>:<h>");
  const char* rest = end + 1;
  const double h = std::strtod(rest, &end);
  if (errno != 0 || *end != '\0') throw reported_error("failed to parse <d>:<h>");
  // Negated so that NaN, which strtod accepts, is refused. A missing number ends here as well:
  // ":1" parses <d> as 0 without moving end.
  if (!(d > 0)) throw reported_error("need positive <d>");
  if (!(h > 0)) throw reported_error("need positive <h>");
  return [d, h](std::vector<JobData>& jobs) { return filter_decimate(d, h, jobs); };
}

void print_usage(const char* prog) {
  std::cout << "usage: " << prog << " [-o <pat>] <swc-file> ...\n       transform SWC files\n\n";
  print_help_alternative(std::cout, prog);
  std::cout << "Transform SWC files.\n"
               "\n"
               "Options:\n"
               "\n"
               "   -o, --output <pat>   Output file pattern. Rules:\n"
               "                          %%: %\n"
               "                          %n: <filename>\n"
               "                          %p: <parent path>\n"
               "                          %s: <stem>\n"
               "                          %e: <extension>\n"
               "                        Use uppercase to allow empty.\n"
               "   -x, --xform <cmd>    Run <cmd> to transform coordinates.\n"
               "   --decimate <d>:<h>   Reduce number of nodes.\n"
               "Arguments:\n"
               "   <swc-file>           Input file.\n"
               "\n";
  print_help_signature(std::cout);
}

}  // namespace

bool parse_options(int argc, char** argv, options& out) {
  // getopt_long keeps its place in this global, so a parse has to start by setting it to the first
  // argument.
  optind = 1;
  for (;;) {
    // The leading colon makes a missing option argument come back as ':' instead of '?' and keeps
    // getopt_long from printing messages itself.
    const int c = getopt_long(argc, argv, ":x:o:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'x':
        // The closure owns a copy of the command, so the pointer from c_str() holds for the whole
        // filter call.
        out.filters.push_back([command = std::string(optarg)](std::vector<JobData>& jobs) {
          return filter_xform(command.c_str(), jobs);
        });
        break;
      case 'o':
        if (*optarg == '\0') throw reported_error("empty <pattern>");
        out.pattern = optarg;
        break;
      case opt_decimate:
        out.filters.push_back(decimate_filter(optarg));
        break;
      case opt_help:
        print_usage(argv[0]);
        return false;
      case opt_version:
        print_tool_version(std::cout, "map");
        return false;
      default:
        throw_getopt_error(c, argv);
        throw reported_error("unrecognized option");
    }
  }
  if (optind >= argc) throw reported_error("argument <swc-file> missing");
  for (int i = optind; i < argc; ++i) {
    JobData job;
    job.input = argv[i];
    if (out.pattern) job.output = expand_output_pattern(*out.pattern, job.input);
    out.jobs.push_back(std::move(job));
  }
  if (out.filters.empty()) throw reported_error("nothing to do");
  // A second result under the same name would silently replace the first.
  std::unordered_map<std::string, const std::string*> taken;
  for (const JobData& job : out.jobs) {
    if (job.output.empty()) continue;
    // Names are compared after textual normalising, so out/./a.swc and out/a.swc clash. The stored
    // pointers to job.input stay valid because out.jobs no longer grows.
    const auto [it, added] = taken.emplace(std::filesystem::path(job.output).lexically_normal().string(), &job.input);
    if (!added)
      throw reported_error(str_glue("`", *it->second, "' and `", job.input, "' give the same output `", job.output, "'"));
  }
  return true;
}

}  // namespace tulk::map
