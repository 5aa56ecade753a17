// Configuration entries of the client programs: a key of the INI-like file
// (config.hh) bound to the field it fills, so that a program fills only
// what its command line left open.
//
//   std::vector<tulk::config_entry> e{tulk::host_port_cfg("client.server", host, port),
//                                     tulk::string_cfg("client.user", user)};
//   tulk::fill_from_config(path, e);
//
// A setter given an empty value changes nothing and answers whether its
// field is set; given a value, it stores it (or throws std::runtime_error)
// and answers the same. No shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "corelib/config.hh"

namespace tulk {

struct config_entry {
  std::string key;
  std::function<bool(const std::string& value)> set;
};

// "host:port", split at the last colon; the port as parse_port reads it.
// Set: host non-empty and port non-zero. Throws "Failed to parse `<key>',
// empty HOST: <value>", "Failed to parse `<key>': <value>" (no colon),
// "Failed to parse `<key>', empty PORT: <value>", or parse_port's texts.
config_entry host_port_cfg(std::string key, std::string& host, std::uint16_t& port);

// The value as it is. Set: the string is non-empty.
config_entry string_cfg(std::string key, std::string& value);

// Gives each entry, in order, the file's value when the entry is not set
// yet and the file has its key. Throws load_config's errors and the
// setters'. A file that holds "client.password" while group or others may
// read it gets one warning line on warn.
void fill_from_config(const std::filesystem::path& path, const std::vector<config_entry>& entries,
                      std::ostream& warn);

// The entries applied to a configuration already read (no warning).
void fill_from_config(const config_map& keys, const std::vector<config_entry>& entries);

// The client programs' keys "client.server", "client.user" and
// "client.password" of the file at path, each only where its field is
// still unset; every error as tulk::reported_error "in config file: <why>".
void fill_client_config(const std::filesystem::path& path, std::string& host, std::uint16_t& port, std::string& user,
                        std::string& password, std::ostream& warn);

// The clients' default configuration file, relative to the working folder
// on purpose: no home-directory lookup.
inline constexpr const char* default_client_config = "home/.tulk/config";

// While any of the four is unset, fills them from default_client_config
// when that is a regular file; a failing test of the file (not a missing
// one) is a tulk::reported_error "in config file: <why>".
void fill_default_client_config(std::string& host, std::uint16_t& port, std::string& user, std::string& password,
                                std::ostream& warn);

// The usage errors of a target still incomplete after the locator and the
// files: "in <repo>: missing HOST", "... PORT", "... USER".
void require_client_target(const std::string& host, std::uint16_t port, const std::string& user);

}  // namespace tulk
