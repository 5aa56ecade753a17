#include "corelib/config.hh"

#include <fstream>

#include "corelib/print.hh"

namespace tulk {

config_map load_config(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) report("Failed to open: ", path);
  config_map keys;
  std::string section, line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      if (close == std::string::npos) report("Failed to parse: ", line);
      section = line.substr(1, close - 1);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) report("Failed to parse: ", line);
    std::string key = section;
    if (!key.empty()) key += '.';
    key.append(line, 0, eq);
    keys[std::move(key)] = line.substr(eq + 1);
  }
  if (!in.eof()) report("Error while reading config file.");
  return keys;
}

config_map load_config(const char* path) { return load_config(std::filesystem::path(path)); }

}  // namespace tulk
