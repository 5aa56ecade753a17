/*
 * Turns argv into a SessionArgs, or throws when a word is refused. Options are read first; the
 * words left over are then one repository file or a list of SWC files, depending on whether
 * playback was asked for. Fields are filled as words are read, so a refused command line can leave
 * args partly filled. answer_without_window runs the same parse on a SessionArgs it throws away,
 * to learn whether a window is needed.
 */
#include "show/options.hh"

#include <getopt.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <vector>

#include "corelib/cli-run.hh"
#include "corelib/file-util.hh"
#include "corelib/print.hh"

namespace tulk::show {
namespace {

// Values from 256 up cannot collide with the character codes that the short options return.
enum : int { opt_help = 256, opt_version };

// The last field is what getopt_long returns, so --diff and -d reach the same case; the all-zero
// entry ends the table.
const option kLongOptions[] = {
    {"diff", required_argument, nullptr, 'd'},
    {"image", required_argument, nullptr, 'i'},
    {"mesh", required_argument, nullptr, 'm'},
    {"playback", no_argument, nullptr, 'p'},
    {"script", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// The file test, its "stat error" made an argument error like the others.
bool is_regular_file(const std::string& path) {
  try {
    return test_file('f', path.c_str());
  } catch (const std::exception& e) {
    throw reported_error(str_glue(e.what(), ": ", path).str());
  }
}

std::string image_location(const char* arg) {
  if (!*arg) throw reported_error("image url empty");
  try {
    // An empty result means the argument is kept as it was given.
    std::string url = to_url_if_path(arg);
    return url.empty() ? std::string(arg) : url;
  } catch (const std::filesystem::filesystem_error& e) {
    throw reported_error(str_glue("image path: ", e.code().message(), ": ", arg).str());
  }
}

void take_playback_file(int argc, char** argv, SessionArgs& args) {
  if (optind >= argc) throw reported_error("argument <repo-file> missing");
  // For "prog -p a b", optind is 2 and argc is 4, so two words remain and the line is refused.
  if (argc - optind > 1) throw reported_error("too many arguments");
  std::string file = argv[optind];
  if (!is_regular_file(file)) throw reported_error("non-existent <repo-file>");
  args.repo_file = std::move(file);
}

void take_swc_files(int argc, char** argv, SessionArgs& args) {
  if (optind >= argc) throw reported_error("argument <swc> missing");
  for (int i = optind; i < argc; ++i) {
    if (!is_regular_file(argv[i])) throw reported_error("non-existent <swc> file");
    args.swc_files.emplace_back(argv[i]);
  }
}

}  // namespace

void print_help(std::ostream& out, const char* prog) {
  out << "usage: " << prog << " [-d <swc0>]... <swc>...\n"
      << "       visualize SWC files\n"
      << "\n"
      << "   or: " << prog << " { -p | --playback } <repo-file>\n"
      << "       play back reconstruction history\n"
      << "\n";
  print_help_alternative(out, prog);
  out << "Visualize reconstruction.\n"
         "\n"
         "Options:\n"
         "   -i, --image <cat>    Load image data from <cat>.\n"
         "   -d, --diff <swc0>    Compare against <swc0>.\n"
         "   -p, --playback       Enter playback mode.\n"
         "   -s, --script <scr>   Run Lua script <scr>.\n"
         "\n"
         "Arguments:\n"
         "   <swc>                SWC files to show.\n"
         "   <repo-file>          Repository file to play back.\n"
         "\n";
  print_help_signature(out);
}

bool parse_command_line(int argc, char** argv, SessionArgs& args, std::ostream& out) {
  optind = 0;  // 0: getopt starts over, also after an earlier parse
  opterr = 0;
  for (;;) {
    // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option, so the two can be told apart.
    const int c = getopt_long(argc, argv, ":d:i:ps:m:", kLongOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'd':
        if (!*optarg) throw reported_error("filename cannot be empty");
        args.diff_files.emplace_back(optarg);
        break;
      case 'i':
        args.image_url = image_location(optarg);
        break;
      case 'm':
        args.mesh_file = optarg;
        break;
      case 'p':
        args.playback = true;
        break;
      case 's':
        if (!*optarg) throw reported_error("script file empty");
        args.script_file = optarg;
        break;
      case opt_help:
        print_help(out, argv[0]);
        return false;
      case opt_version:
        print_tool_version(out, "show");
        return false;
      default:
        throw_getopt_error(c, argv);
        // Reached if throw_getopt_error returns, so an unhandled code does not go back into the
        // loop.
        throw reported_error("unrecognized option");
    }
  }
  // Decided after the loop, because -p may follow other options and changes what the positional
  // words mean.
  if (args.playback)
    take_playback_file(argc, argv, args);
  else
    take_swc_files(argc, argv, args);
  return true;
}

std::optional<int> answer_without_window(int argc, char** argv) {
  // getopt_long moves the positional words to the end of what it parses.
  std::vector<char*> words(argv, argv + argc);
  words.push_back(nullptr);
  // Stays false when the parse throws or has printed help or version; the status of run_cli is
  // then the answer.
  bool complete = false;
  const int status = run_cli(argc > 0 ? argv[0] : "tulk-show", [&] {
    SessionArgs args;
    complete = parse_command_line(argc, words.data(), args, std::cout);
    return 0;
  });
  if (complete) return std::nullopt;
  return status;
}

}  // namespace tulk::show
