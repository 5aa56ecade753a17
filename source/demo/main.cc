// tulk-demo-volume: a synthetic microscope stack (a 16-bit multi-page TIFF
// of one neuron-like tree of bright tubes in noise) and the tree itself as
// an SWC file, for the demo project of scripts/run and its test.
#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "corelib/cli-run.hh"
#include "corelib/cli.hh"
#include "corelib/output-file.hh"
#include "corelib/print.hh"
#include "corelib/swc.hh"
#include "demo/tiff-stack.hh"
#include "demo/tube-render.hh"
#include "demo/tube-tree.hh"

namespace tulk::demo {
namespace {

// The values start above the range of a char, so they cannot collide with the '?' and ':' that
// getopt_long returns for errors.
enum : int { opt_size = 256, opt_seed, opt_help, opt_version };

const option kLongOptions[] = {
    {"size", required_argument, nullptr, opt_size}, {"seed", required_argument, nullptr, opt_seed},
    {"help", no_argument, nullptr, opt_help},       {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// Reads one decimal number and moves text past it, so the caller can check what follows. A '-' as
// the first byte is refused because strtoull would wrap "-1" to 18446744073709551615; errno is
// cleared first because strtoull sets it only on failure.
std::uint64_t parse_count(const char*& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || errno == ERANGE || *text == '-') throw reported_error(what);
  text = end;
  return v;
}

volume_size parse_size(const char* text) {
  constexpr const char* kForm = "Please give the size as X:Y:Z.";
  std::uint64_t v[3];
  for (int i = 0; i < 3; ++i) {
    // Steps over the separator before the second and third numbers: "64:64:16" is read as 64, then
    // ":64", then ":16".
    if (i > 0 && *text++ != ':') throw reported_error(kForm);
    v[i] = parse_count(text, kForm);
  }
  if (*text != '\0') throw reported_error(kForm);
  // The range is checked while the values are still 64 bits wide; after narrowing, 4294967328
  // would pass as 32.
  if (v[0] < 32 || v[1] < 32 || v[2] < 8 || v[0] > 16384 || v[1] > 16384 || v[2] > 16384)
    throw reported_error("size out of range (32:32:8 to 16384:16384:16384)");
  return {static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1]), static_cast<std::uint32_t>(v[2])};
}

void print_usage(const char* prog) {
  std::cout << "usage: " << prog << " [--size=X:Y:Z] [--seed=N] <tiff-file> <swc-file>\n"
            << "       write a synthetic image stack and its reconstruction\n\n";
  print_help_alternative(std::cout, prog);
  std::cout << "One neuron-like tree of bright tubes in noise, as a 16-bit multi-page\n"
               "TIFF file (one page per slice), and the same tree as an SWC file in\n"
               "voxel coordinates.\n"
               "\n"
               "Options:\n"
               "   --size=X:Y:Z         Voxels per axis (default 512:512:128).\n"
               "   --seed=N             Seed of the tree and the noise (default 1).\n"
               "\n";
  print_help_signature(std::cout);
}

// Help and version return as soon as they are met, so they work without the file arguments. A
// repeated option overrides the earlier one.
int run(int argc, char** argv) {
  volume_size size{512, 512, 128};
  std::uint64_t seed = 1;
  for (;;) {
    // The leading ':' keeps getopt_long from printing its own messages and makes it return ':' for
    // a missing argument.
    const int c = getopt_long(argc, argv, ":", kLongOptions, nullptr);
    if (c == -1) break;
    throw_getopt_error(c, argv);
    switch (c) {
      case opt_size:
        size = parse_size(optarg);
        break;
      case opt_seed: {
        // parse_count advances the pointer it is given; whatever remains, as in "12x", is refused.
        const char* text = optarg;
        seed = parse_count(text, "Please give an integer.");
        if (*text != '\0') throw reported_error("Please give an integer.");
        break;
      }
      case opt_help:
        print_usage(argv[0]);
        return 0;
      case opt_version:
        print_tool_version(std::cout, "demo-volume");
        return 0;
      default:
        break;
    }
  }
  if (argc - optind < 2) throw reported_error("arguments <tiff-file> <swc-file> missing");
  if (argc - optind > 2) throw reported_error("too many arguments");
  const std::string tiff = argv[optind], swc = argv[optind + 1];

  const auto nodes = grow_tube_tree(size, seed);
  tube_renderer renderer(nodes, size, seed);
  // Slices are rendered one at a time as the writer asks for them, so the whole volume is never
  // held in memory. An exception here leaves the SWC file unwritten.
  write_tiff_stack(tiff, size, [&](std::uint32_t z) { return renderer.slice(z); });
  write_output_file(swc, [&](std::ostream& os) {
    swc_output out(os);
    out.header();
    for (const swc_node& n : nodes) out.node(n);
  });
  return 0;
}

}  // namespace
}  // namespace tulk::demo

int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  return tulk::run_cli(argv[0], [&] { return tulk::demo::run(argc, argv); });
}
