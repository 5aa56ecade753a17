// What the viewer's command line asks for: filled by parse_command_line,
// moved into the session. Plain values; one thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tulk::show {

struct SessionArgs {
  std::vector<std::string> swc_files;   // shown files, in command-line order
  std::vector<std::string> diff_files;  // reference files (-d), in order
  std::string image_url;                // -i: a URL, or file:// of an existing path
  std::filesystem::path mesh_file;      // -m
  std::string repo_file;                // the one argument of playback mode
  std::string script_file;              // -s
  bool playback = false;                // -p
};

}  // namespace tulk::show
