/*
 * Turns the command line into a convert_args: getopt_long() delivers the options one by one, the
 * switch converts and range-checks their values, and the remaining words become positional
 * arguments. Only then is the mode chosen and its own requirements checked, so the order of
 * options and names does not matter for those checks. Bad input leaves by throwing reported_error,
 * while help and version print their text and return nullopt, which the caller takes as a finished
 * run. get_confirmation() stands apart and asks the user before work starts.
 */
#include "convert/options.hh"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <iostream>
#include <string>

#include "corelib/cli-run.hh"
#include "corelib/config-entry.hh"
#include "corelib/locator.hh"
#include "corelib/print.hh"

namespace tulk::convert {
namespace {

// The values start above the range of a char, so none can be mistaken for the letter of a short
// option in the switch.
enum : int {
  opt_downsample_ratio = 256,
  opt_tiled,
  opt_cq_level,
  opt_cpu_used,
  opt_threads,
  opt_passes,
  opt_filter,
  opt_plugin,
  opt_plugin_args,
  opt_compare,
  opt_compress,
  opt_to_tiled,
  opt_hash,
  opt_to_nrrd,
  opt_help,
  opt_version,
};

// The null flag makes getopt_long() return the last column, so a long name with a letter there
// shares its case with the short option. An optional value must be attached: "--jobs=4" sets it,
// while "--jobs 4" leaves the 4 among the positional arguments. The row of zeros ends the table.
const option kLongOptions[] = {
    {"config", required_argument, nullptr, 'c'},
    {"file", required_argument, nullptr, 'f'},
    {"input-list", required_argument, nullptr, 'i'},
    {"resolution", required_argument, nullptr, 'r'},
    {"cube-size", required_argument, nullptr, 's'},
    {"downsample-factor", required_argument, nullptr, 'd'},
    {"downsample-ratio", required_argument, nullptr, opt_downsample_ratio},
    {"workdir", required_argument, nullptr, 'w'},
    {"jobs", optional_argument, nullptr, 'j'},
    {"buffer-size", required_argument, nullptr, 'B'},
    {"continue", optional_argument, nullptr, 'C'},
    {"yes", no_argument, nullptr, 'Y'},
    {"tiled", optional_argument, nullptr, opt_tiled},
    {"cq-level", required_argument, nullptr, opt_cq_level},
    {"cpu-used", required_argument, nullptr, opt_cpu_used},
    {"threads", required_argument, nullptr, opt_threads},
    {"passes", required_argument, nullptr, opt_passes},
    {"filter", required_argument, nullptr, opt_filter},
    {"plugin", required_argument, nullptr, opt_plugin},
    {"plugin-args", required_argument, nullptr, opt_plugin_args},
    {"compare", no_argument, nullptr, opt_compare},
    {"compress", no_argument, nullptr, opt_compress},
    {"to-tiled", optional_argument, nullptr, opt_to_tiled},
    {"hash", no_argument, nullptr, opt_hash},
    {"to-nrrd", no_argument, nullptr, opt_to_nrrd},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// The text is written by hand and not drawn from kLongOptions; a new option needs a row there, a
// case in the switch and a line here.
void print_usage(const char* prog) {
  std::cout << "usage: " << prog << " [options] <repo>\n"
            << "       prepare a conversion of TIFF slices in the work folder, then convert and upload\n"
            << "   or: " << prog << " --continue[=<dir>] [options] <repo>\n"
            << "       resume the conversion of an existing work folder\n"
            << "   or: " << prog << " --compress [encoder options] <input> <output>\n"
            << "       compress one image file into a WebM (VP9) cube\n"
            << "   or: " << prog << " --to-tiled[=W[:H]] <input> <output>\n"
            << "       write a tiled copy of a TIFF slice (BigTIFF, 1024x1024 tiles by default)\n"
            << "   or: " << prog << " --to-nrrd <input> <output>\n"
            << "       decode an image file into a gzip NRRD file\n"
            << "   or: " << prog << " --hash <file>...\n"
            << "       print the pixel checksum of each TIFF file\n"
            << "   or: " << prog << " --compare <file-a> <file-b>\n"
            << "       print the histogram of voxel differences b - a\n";
  print_help_alternative(std::cout, prog);
  std::cout << "Options:\n"
               "   -c, --config <file>          Read client.server, client.user and client.password.\n"
               "   -f, --file <slice>           Add one slice file (or BLACK, WHITE).\n"
               "   -i, --input-list <file>      Add the slices listed in a file, one a line.\n"
               "   -r, --resolution <x:y:z>     Voxel size (positive floats).\n"
               "   -s, --cube-size <x:y:z>      Cube size; x and y multiples of 8.\n"
               "   -d, --downsample-factor <x:y:z>  Downsample factors.\n"
               "       --downsample-ratio <r>   Share of the volume in the downsampled ones (0..1).\n"
               "   -w, --workdir <dir>          Work folder (default: the current one).\n"
               "   -j, --jobs[=<n>]             Parallel jobs (no value: one per processor).\n"
               "   -B, --buffer-size <GiB>      Memory budget of the tile cache.\n"
               "   -C, --continue[=<dir>]       Resume an existing work folder.\n"
               "   -Y, --yes                    Do not ask before converting.\n"
               "       --tiled[=<dir>]          Make and use tiled copies of the slices.\n"
               "       --cq-level <n>           Encoder quality level.\n"
               "       --cpu-used <n>           Encoder speed setting.\n"
               "       --threads <n>            Encoder threads.\n"
               "       --passes <n>             Encoder passes (1 or 2).\n"
               "       --filter <command>       Encode cubes with an external filter command.\n"
               "       --plugin <name>          Hand the conversion to a plugin.\n"
               "       --plugin-args <arg>      Add one plugin argument.\n"
               "       --compress, --to-tiled[=W[:H]], --to-nrrd, --hash, --compare\n"
               "                                Single-file modes (see above).\n"
               "\n"
               "Arguments:\n"
               "   <repo>                       Upload into this repository.\n"
               "                                :format: [[user@]host:port/]repo-id\n"
               "\n";
  print_help_signature(std::cout);
}

// The first number of text; nullopt when no character was consumed, or
// for what T cannot hold: a value out of its range, a sign before an
// unsigned one (strtoul would wrap -3 to 4294967293 jobs), infinity or NaN.
template <class T>
std::optional<T> parse_number(const char*& p) {
  char* end = nullptr;
  T v{};
  // The strto functions set errno on failure but do not clear it on success, so an old ERANGE
  // would make a good number look bad below.
  errno = 0;
  if constexpr (std::is_floating_point_v<T>) {
    v = std::strtod(p, &end);
    if (end != p && !std::isfinite(v)) return std::nullopt;
  } else if constexpr (std::is_signed_v<T>) {
    const long n = std::strtol(p, &end, 10);
    // long may be wider than T; the check comes before the cast, which would otherwise change the
    // value without notice.
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return std::nullopt;
    v = static_cast<T>(n);
  } else {
    // strtoul() skips leading blanks itself, so the search for a minus sign has to skip them as
    // well, or " -3" would get through.
    const char* digits = p;
    while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
    if (*digits == '-') return std::nullopt;
    const unsigned long n = std::strtoul(p, &end, 10);
    if (n > std::numeric_limits<T>::max()) return std::nullopt;
    v = static_cast<T>(n);
  }
  // ERANGE also covers values beyond long or unsigned long, which come back clamped and could pass
  // the limits above when T is just as wide.
  if (end == p || errno == ERANGE) return std::nullopt;
  // The caller's pointer moves only on success; parse_list() depends on that to step over an
  // omitted number.
  p = end;
  return v;
}

// For options with one number. Text behind the number is not looked at: "4x" gives 4.
template <class T>
T parse_single(const char* arg, const char* message) {
  const char* p = arg;
  const auto v = parse_number<T>(p);
  if (!v) throw reported_error(message);
  return *v;
}

// X[:Y[:Z]]: the first number is required; later ones replace the old
// value only when given.
template <class T, std::size_t N>
void parse_list(const char* arg, std::array<T, N>& out, const char* message) {
  const char* p = arg;
  const auto first = parse_number<T>(p);
  if (!first) throw reported_error(message);
  out[0] = *first;
  // "64::16" sets out[0] to 64, finds no number at the second colon and keeps out[1], then steps
  // over that colon and sets out[2] to 16. A plain "64" changes out[0] alone, and anything after
  // the Nth number is ignored.
  for (std::size_t k = 1; k < N && *p == ':'; ++k) {
    ++p;
    if (const auto v = parse_number<T>(p)) out[k] = *v;
  }
}

// Tests the whole array, so values kept from before an option are checked along with the new ones.
// Written as !(v > 0), the test would refuse NaN too.
template <class T, std::size_t N>
bool all_positive(const std::array<T, N>& a) {
  for (const T& v : a)
    if (!(v > 0)) return false;
  return true;
}

void read_input_list(const std::string& path, std::vector<std::string>& files) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw reported_error("Failed to open input file list.\n");
  std::string line;
  while (std::getline(in, line)) files.push_back(line);
  // Reaching the end of the file is the normal way out of the loop, with or without a newline
  // after the last name. A stop for another reason is an error, so that a partly read list is not
  // converted as if it were complete.
  if (!in.eof() || in.bad()) throw reported_error("Failed to read line.\n");
}

void fill_from_file(const std::string& path, ServerArgs& s) {
  try {
    fill_from_config(path,
                     {host_port_cfg("client.server", s.host, s.port), string_cfg("client.user", s.user),
                      string_cfg("client.password", s.password)},
                     std::cerr);
  } catch (const std::exception& e) {
    // Any failure while reading the settings becomes a reported_error that says it came from the
    // config file.
    throw reported_error(std::string("in config file: ") + e.what());
  }
}

// Steps 1 and 2: what the conversion needs before anything runs.
void check_conversion(convert_args& a) {
  // A resumed run skips these checks: run_conversion() does not use a.split then and works from
  // the work folder.
  if (!a.resume) {
    // -r refuses anything that is not positive, so a first component that is not above zero counts
    // as never given.
    if (!(a.split.resolution[0] > 0)) throw reported_error("resolution not specified.\n");
    // Names from the list go behind those given with -f, wherever the two options stood. This has
    // to happen before the tests for an empty list and for the first and last slice.
    if (a.input_list) read_input_list(*a.input_list, a.split.files);
    if (a.split.files.empty()) throw reported_error("No input files specified.\n");
    // Exact matches only: "black" or "BLACK.tif" is taken as an ordinary file name.
    const auto synthetic = [](const std::string& f) { return f == "BLACK" || f == "WHITE"; };
    if (synthetic(a.split.files.front()) || synthetic(a.split.files.back()))
      throw reported_error("The first and last slices must not be BLACK or WHITE.\n");
  }
  if (a.positional.empty()) throw reported_error("argument <repo> missing");
  if (a.positional.size() > 1) throw reported_error("too many arguments");
  ServerArgs& s = a.server;
  // The target is gathered from <repo> first and the config file second, and is checked only after
  // both. No password field is handed to the <repo> parser, so the config file is what fills it
  // here.
  parse_repo_argument(a.positional[0], s.user, s.host, s.port, s.repo);
  if (!a.config.empty()) fill_from_file(a.config, s);
  require_client_target(s.host, s.port, s.user);
  if (s.password.empty()) throw reported_error("in <repo>: missing PASSWORD");
}

// The names a two-file mode needs.
void check_two_files(const convert_args& a) {
  const bool cmp = a.mode == convert_mode::compare;
  if (a.positional.empty()) throw reported_error(cmp ? "argument <file-a> missing" : "argument <input> missing");
  // The size is tested first, since positional[1] may be read only when it exists. run() later
  // uses both names without a further check.
  if (a.positional.size() < 2 || a.positional[1].empty())
    throw reported_error(cmp ? "argument <file-b> missing" : "argument <output> missing");
}

}  // namespace

std::optional<convert_args> parse_command_line(int argc, char** argv) {
  convert_args a;
  bool compress = false, to_tiled = false, to_nrrd = false, hash = false, compare = false;
  // getopt keeps its place in globals; resetting it lets a parse start from the first argument.
  // With opterr at 0 it prints nothing itself, and errors are reported through
  // throw_getopt_error().
  optind = 1;
  opterr = 0;
  for (;;) {
    // The leading colon makes a missing value come back as ':' instead of '?', which lets the two
    // errors be told apart. A double colon marks a value that must be attached, as in "-j4". This
    // string and kLongOptions have to agree on which options take values.
    const int c = getopt_long(argc, argv, ":c:f:i:r:s:d:w:j::B:C::Y", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        a.config = optarg;
        break;
      case 'f':
        a.split.files.emplace_back(optarg);
        break;
      case 'i':
        a.input_list = optarg;
        break;
      case 'r':
        parse_list(optarg, a.split.resolution, "Please give 3 floating-point numbers separated by ':'.\n");
        if (!all_positive(a.split.resolution)) throw reported_error("Need positive numbers.\n");
        break;
      case 's':
        parse_list(optarg, a.split.cube_size, "Please give 3 integers separated by ':'.\n");
        if (!all_positive(a.split.cube_size)) throw reported_error("Need positive integers.\n");
        // Depth is free of this rule. 100:64:64 is refused, as 100 % 8 is 4, while 96:64:5 passes.
        if (a.split.cube_size[0] % 8 != 0 || a.split.cube_size[1] % 8 != 0)
          throw reported_error("Width and height must be multiples of 8.\n");
        break;
      case 'd':
        parse_list(optarg, a.split.downsample_factor, "Please give 3 integers separated by ':'.\n");
        if (!all_positive(a.split.downsample_factor)) throw reported_error("Need positive integers.\n");
        break;
      case opt_downsample_ratio: {
        const double r = parse_single<double>(optarg, "Please give 1 float.\n");
        // Both ends are allowed.
        if (!(r >= 0 && r <= 1)) throw reported_error("ratio out of range.\n");
        a.split.downsample_ratio = r;
        break;
      }
      case 'w':
        a.workdir = optarg;
        break;
      case 'j':
        if (!optarg) {
          // 0 stands for one job per processor and is replaced in run_conversion(). A typed "-j0"
          // is therefore refused below and does not take on that meaning.
          a.jobs = 0;
          break;
        }
        a.jobs = parse_single<unsigned>(optarg, "Please give an integer.\n");
        if (a.jobs == 0) throw reported_error("Need a positive integer.\n");
        break;
      case 'B':
        a.buffer_gib = parse_single<double>(optarg, "Please give a floating-point number.\n");
        // Fractions are fine: 0.5 becomes 536870912 bytes in run_conversion().
        if (!(a.buffer_gib > 0)) throw reported_error("Need a positive number.\n");
        break;
      case 'C':
        a.resume = true;
        // Writes the same field as -w, so the later of the two wins; without a value, a folder set
        // by -w stays.
        if (optarg) a.workdir = optarg;
        break;
      case 'Y':
        a.yes = true;
        break;
      case opt_tiled:
        a.tiled = optarg ? std::filesystem::path(optarg) : std::filesystem::path();
        break;
      case opt_cq_level:
        a.enc.cq_level = parse_single<std::uint32_t>(optarg, "Please give an integer.\n");
        break;
      case opt_cpu_used:
        a.enc.cpu_used = parse_single<std::int32_t>(optarg, "Please give an integer.\n");
        break;
      case opt_threads:
        a.enc.threads = parse_single<std::uint32_t>(optarg, "Please give an integer.\n");
        break;
      case opt_passes:
        a.enc.passes = parse_single<std::uint32_t>(optarg, "Please give an integer.\n");
        break;
      case opt_filter:
        a.enc.filter = optarg;
        break;
      case opt_plugin:
        a.split.plugin = optarg;
        break;
      case opt_plugin_args:
        a.split.plugin_args.emplace_back(optarg);
        break;
      case opt_compare:
        compare = true;
        break;
      case opt_compress:
        compress = true;
        break;
      case opt_to_tiled:
        to_tiled = true;
        // "--to-tiled=512" changes the first number only and leaves the second at its previous
        // value.
        if (optarg) parse_list(optarg, a.tile_size, "Please give 2 integers separated by ':'.\n");
        break;
      case opt_hash:
        hash = true;
        break;
      case opt_to_nrrd:
        to_nrrd = true;
        break;
      case opt_help:
        // Options act in order: a bad value before --help has already thrown, one after it is
        // never read.
        print_usage(argv[0]);
        return std::nullopt;
      case opt_version:
        print_tool_version(std::cout, "convert");
        return std::nullopt;
      default:
        throw_getopt_error(c, argv);
        // Should throw_getopt_error() return, this still ends the parse, so an unknown option
        // cannot slip back into the loop.
        throw reported_error("unrecognized option");
    }
  }
  // After the last option, optind is the index of the first word that is not one. GNU getopt moves
  // such words behind the options, so they may be mixed on the command line.
  for (int i = optind; i < argc; ++i) a.positional.emplace_back(argv[i]);

  // Several mode flags together are no error; the first in this order wins, so "--hash --compress"
  // compresses. Without a flag the run is a conversion.
  a.mode = compress   ? convert_mode::compress
           : to_tiled ? convert_mode::to_tiled
           : to_nrrd  ? convert_mode::to_nrrd
           : hash     ? convert_mode::hash
           : compare  ? convert_mode::compare
                      : convert_mode::conversion;
  switch (a.mode) {
    case convert_mode::conversion:
      check_conversion(a);
      break;
    case convert_mode::hash:
      // No names are needed here: with an empty list run() prints nothing and returns 0.
      break;
    default:
      check_two_files(a);
  }
  return a;
}

bool get_confirmation(std::istream& in, std::ostream& err) {
  for (;;) {
    err << "Continue? [Y/N]: " << std::flush;
    std::string line;
    // End of input counts as a no, so a run without a terminal stops here instead of going on or
    // asking for ever.
    if (!std::getline(in, line)) return false;
    if (line.empty()) continue;
    // Only the first character counts: "yes" and "Y" both agree. An empty line or another letter
    // brings the question again.
    if (line[0] == 'Y' || line[0] == 'y') return true;
    if (line[0] == 'N' || line[0] == 'n') return false;
  }
}

}  // namespace tulk::convert
