/*
 * Reads a whole file into memory under a size limit, then splits it line by line into a flat map
 * whose keys carry their section as a prefix.
 */
#include "corelib/config.hh"

#include <fstream>
#include <sstream>

#include "corelib/print.hh"

namespace tulk {

namespace {

// Far above any real configuration; a device such as /dev/zero given by
// mistake would otherwise be read until memory runs out.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

std::string read_bounded(std::ifstream& in, const std::filesystem::path& path) {
  std::string text;
  char buf[4096];
  // The last block is usually short, which makes read() fail although bytes arrived; gcount()
  // keeps them from being lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) report("Config file too large: ", path);
  }
  if (!in.eof()) report("Error while reading config file.");
  return text;
}

}  // namespace

config_map load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) report("Failed to open: ", path);
  std::istringstream lines(read_bounded(in, path));
  config_map keys;
  std::string section, line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      if (close == std::string::npos) report("Failed to parse: ", line);
      // For "[client]" close is 7 and the name is the 6 characters from index 1. "[]" goes back to
      // keys without a prefix.
      section = line.substr(1, close - 1);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) report("Failed to parse: ", line);
    std::string key = section;
    if (!key.empty()) key += '.';
    // The first '=' splits, so "user=a=b" under [client] stores "a=b" as client.user.
    key.append(line, 0, eq);
    keys[std::move(key)] = line.substr(eq + 1);
  }
  return keys;
}

config_map load_config(const char* path) { return load_config(std::filesystem::path(path)); }

}  // namespace tulk
