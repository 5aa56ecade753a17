// tulk-convert: turns TIFF slice stacks into VP9/WebM cubes and uploads
// them; its single-file modes compress, compare and decode image files,
// write tiled TIFF copies and print pixel checksums.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>

#include "convert/conversion.hh"
#include "convert/cube-files.hh"
#include "convert/options.hh"
#include "convert/tifftiled.hh"
#include "corelib/cli-run.hh"
#include "corelib/cli.hh"
#include "corelib/print.hh"

namespace tulk::convert {
namespace {

// libtiff's own messages become debug lines: the modes report failures
// in their own words.
void tiff_message(const char* module, const char* fmt, va_list ap) {
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, ap);
  print("libtiff: ", module ? module : "", ": ", text);
}

int run_conversion(convert_args& a) {
  if (a.jobs == 0) a.jobs = static_cast<unsigned>(std::max(1, nproc()));
  if (a.workdir.empty()) a.workdir = std::filesystem::current_path();
  // More than 2^64 bytes is no limit at all, and beyond the conversion.
  const double bytes = a.buffer_gib * 1024 * 1024 * 1024;
  const auto budget = bytes < 0x1p64 ? static_cast<std::uint64_t>(bytes) : std::numeric_limits<std::uint64_t>::max();
  if (!a.resume) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(a.workdir / "state", ec)) ||
        std::filesystem::exists(std::filesystem::symlink_status(a.workdir / "downsample", ec))) {
      std::cerr << "overwrite existing states???\n";
      if (!get_confirmation(std::cin, std::cerr)) return 0;
    }
    prepare_conversion(a.split, a.workdir, a.jobs, budget);
    if (!a.yes && !get_confirmation(std::cin, std::cerr)) return 0;
  }
  resume_conversion(a.workdir, a.tiled, a.jobs, budget, std::move(a.server), a.enc);
  return 0;
}

int run(int argc, char** argv) {
  auto args = parse_command_line(argc, argv);
  if (!args) return 0;
  convert_args& a = *args;
  TIFFSetErrorHandler(tiff_message);
  TIFFSetWarningHandler(tiff_message);
  // Past the command line every failure is a failure of the mode.
  try {
    const auto& p = a.positional;
    switch (a.mode) {
      case convert_mode::compress: {
        std::vector<char> voxels;
        std::vector<std::uint8_t> chroma;
        convert_file(p[0], p[1], a.enc, voxels, chroma);
        return 0;
      }
      case convert_mode::to_tiled:
        tiff_to_tile(p[0], p[1], a.tile_size);
        return 0;
      case convert_mode::to_nrrd:
        convert_to_nrrd(p[0], p[1]);
        return 0;
      case convert_mode::hash: {
        // Every path gets its line; a script learns of a failed one from
        // the status.
        bool all = true;
        for (const std::string& f : p) all = tiff_to_hash(f, std::cout, std::cerr) && all;
        return all ? 0 : 1;
      }
      case convert_mode::compare:
        compare(p[0], p[1], std::cout);
        return 0;
      case convert_mode::conversion:
        return run_conversion(a);
    }
  } catch (const reported_error& e) {
    std::cerr << "fatal: " << e.what() << '\n';
    return 1;
  }
  return 1;
}

}  // namespace
}  // namespace tulk::convert

int main(int argc, char** argv) {
  tulk::prepare_cli cli;
  return tulk::run_cli(argv[0], [&] { return tulk::convert::run(argc, argv); });
}
