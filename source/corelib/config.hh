// The INI-like configuration file reader.
//
// "[name]" opens a section; "key=value" inside it defines "name.key" (just
// "key" before the first section); lines starting with '#' and empty lines
// are skipped. Nothing is trimmed: blanks around '=' and a carriage return
// belong to key and value. A later key replaces an earlier one.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

namespace tulk {

using config_map = std::unordered_map<std::string, std::string>;

// Throws std::runtime_error "Failed to open: <quoted path>", "Failed to
// parse: <line>", "Error while reading config file." or, past 1 MiB (a
// device given by mistake), "Config file too large: <quoted path>".
config_map load_config(const std::filesystem::path& path);
config_map load_config(const char* path);

}  // namespace tulk
