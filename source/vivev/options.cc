/*
 * Turns argv into one of three outcomes: a training request, a complete set of tracer arguments,
 * or a done mark once help or version has been printed. Options are stored and checked in the
 * order getopt_long reports them, and the positional arguments are looked at only after the last
 * option. For a tracer run the connection fields then pass through the repository argument, the
 * file given with -c and the default file, in that order, before the final check of the target.
 * Bad input leaves as a reported_error.
 */
#include "vivev/options.hh"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <thread>

#include "corelib/cli-run.hh"
#include "corelib/config-entry.hh"
#include "corelib/locator.hh"
#include "corelib/print.hh"

namespace tulk::vivev {
namespace {

// Long-only options are numbered from 256, above every character code, so none can collide with a
// short option letter or with the '?' and ':' that getopt_long returns for errors.
enum : int {
  opt_maxiter = 256,
  opt_sample,
  opt_train,
  opt_reset,
  opt_reset_all,
  opt_diff,
  opt_near,
  opt_distant,
  opt_benchmark,
  opt_import,
  opt_import_fin,
  opt_help,
  opt_version,
};

// Entries that carry a letter return the same code as the short option and share its case below.
// The optional value of jobs must be attached (-j4 or --jobs=4); in "-j 4" the 4 becomes a
// positional argument. getopt_long finds the end of the table by the all-zero entry.
const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"jobs", optional_argument, nullptr, 'j'},
    {"maxiter", required_argument, nullptr, opt_maxiter},
    {"evaluator", required_argument, nullptr, 'e'},
    {"evaluate", required_argument, nullptr, 'E'},
    {"sample", required_argument, nullptr, opt_sample},
    {"train", required_argument, nullptr, opt_train},
    {"reset", no_argument, nullptr, opt_reset},
    {"reset-all", no_argument, nullptr, opt_reset_all},
    {"diff", required_argument, nullptr, opt_diff},
    {"near", required_argument, nullptr, opt_near},
    {"distant", required_argument, nullptr, opt_distant},
    {"benchmark", no_argument, nullptr, opt_benchmark},
    {"import", required_argument, nullptr, opt_import},
    {"import-fin", required_argument, nullptr, opt_import_fin},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

void print_usage(const char* prog) {
  std::cout << "usage: " << prog << " [-c <cfg-file>] <repo>\n"
            << "       trace the repository\n\n";
  print_help_alternative(std::cout, prog);
  std::cout << "Automatic tracing (using neuTube algorithm).\n"
               "\n"
               "Options:\n"
               "   -c, --config <cfg-file> Load extra configuration file.\n"
               "\n"
               "Arguments:\n"
               "   <repo>               Upload to this repository.\n"
               "                        :format: [[user@]host:port/]repo-id\n"
               "\n";
  print_help_signature(std::cout);
}

// Unsigned decimal, the whole text, no sign, within 32 bits.
bool parse_u32(const char* arg, std::uint32_t& out) {
  const std::string_view s(arg);
  // strtoull would skip leading blanks and accept a minus sign, wrapping "-1" to a huge value, so
  // the first character has to be a digit.
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(arg, &end, 10);
  // 4294967296 still fits unsigned long long and is refused by the comparison; errno catches
  // numbers too large even for that type.
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// The whole text must be one number; end == arg catches an empty one. strtod also accepts signs,
// exponents, "inf" and "nan", so range checks are left to the caller. The name is used only in the
// message.
double parse_distance(const char* arg, const char* name) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(arg, &end);
  if (end == arg || errno == ERANGE || *end != '\0') throw reported_error(str_glue("unable to parse '", name, "'").str());
  return v;
}

std::uint32_t hardware_threads() {
  // The standard lets hardware_concurrency return 0 when the number is unknown; one job is used
  // then.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// An empty string or port 0 counts as not yet given.
bool complete(const Tracer::Args& a) {
  return !a.host.empty() && a.port != 0 && !a.user.empty() && !a.password.empty();
}

bool is_regular_file(const char* path) {
  // With an error_code the query returns false for a path that does not exist instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

command_line parse_command_line(int argc, char** argv) {
  command_line out;
  Tracer::Args a;
  std::string config;
  // getopt keeps its position in a global; setting it to 1 lets a second call in the same process
  // start at the first argument.
  optind = 1;
  for (;;) {
    // The leading ':' silences getopt's own messages and makes a missing argument come back as ':'
    // rather than '?'; both end in the default case.
    const int c = getopt_long(argc, argv, ":c:e:E:j::", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        config = optarg;
        break;
      case 'j':
        if (optarg == nullptr)
          a.jobs = hardware_threads();
        else if (!parse_u32(optarg, a.jobs))
          throw reported_error("unable to parse <jobs>");
        break;
      case opt_maxiter:
        if (!parse_u32(optarg, a.maxiter)) throw reported_error("unable to parse <miter>");
        if (a.maxiter == 0) throw reported_error("<miter> should be positive");
        break;
      case 'e':
        a.evaluator = optarg;
        break;
      case 'E':
        // Evaluation needs a file; -e '' just means no evaluator.
        if (*optarg == '\0') throw reported_error("filename cannot be empty");
        a.evaluator = optarg;
        a.evaluate = true;
        break;
      case opt_sample:
        // An empty name would leave the mode unset: the run would trace.
        if (*optarg == '\0') throw reported_error("filename cannot be empty");
        a.sample = optarg;
        break;
      case opt_train:
        if (*optarg == '\0') throw reported_error("filename cannot be empty");
        out.train = optarg;
        break;
      case opt_reset:
        a.reset = true;
        break;
      case opt_reset_all:
        a.reset = true;
        a.reset_all = true;
        break;
      case opt_diff:
        if (*optarg == '\0') throw reported_error("filename cannot be empty");
        a.diffs.emplace_back(optarg);
        break;
      case opt_near:
        a.range1 = parse_distance(optarg, "range1");
        // Compared with the range0 held at this moment, its default or the value of an earlier
        // --distant. The negated form also refuses NaN, for which every ordered comparison is
        // false.
        if (!(a.range1 > a.range0)) throw reported_error("requires 'range1' > 'range0'");
        break;
      case opt_distant:
        a.range0 = parse_distance(optarg, "range0");
        if (!(a.range0 < a.range1)) throw reported_error("requires 'range0' < 'range1'");
        break;
      case opt_benchmark:
        a.benchmark = true;
        break;
      case opt_import:
        if (*optarg == '\0') throw reported_error("filename cannot be empty");
        a.import_file = optarg;
        break;
      case opt_import_fin:
        if (*optarg == '\0') throw reported_error("filename cannot be empty");
        a.import_file = optarg;
        a.import_fin = true;
        break;
      case opt_help:
        print_usage(argv[0]);
        out.done = true;
        return out;
      case opt_version:
        print_tool_version(std::cout, "vivev");
        out.done = true;
        return out;
      default:
        throw_getopt_error(c, argv);
        throw reported_error("unrecognized option");
    }
  }
  // getopt_long has moved the positional arguments behind the options, so they run from optind to
  // argc.
  const int left = argc - optind;
  // Training returns before the repository and server checks, and args stays unset.
  if (out.train) {
    if (left < 1) throw reported_error("argument <samp> missing");
    out.samples.assign(argv + optind, argv + argc);
    return out;
  }
  if (left < 1) throw reported_error("argument <repo> missing");
  if (left > 1) throw reported_error("too many arguments");
  // Without a reset the run would trace and commit instead.
  if (!a.diffs.empty() && !a.reset) throw reported_error("--diff needs --reset or --reset-all");
  parse_repo_argument(argv[optind], a.user, a.host, a.port, a.repo);
  if (!config.empty()) fill_client_config(config, a.host, a.port, a.user, a.password, std::cerr);
  // The default file is consulted only while a field is still open, and its absence is no error.
  if (!complete(a) && is_regular_file(default_client_config))
    fill_client_config(default_client_config, a.host, a.port, a.user, a.password, std::cerr);
  require_client_target(a.host, a.port, a.user);
  out.args = std::move(a);
  return out;
}

}  // namespace tulk::vivev
