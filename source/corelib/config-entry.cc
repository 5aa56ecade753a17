/*
 * Fills variables from a configuration file without replacing what is already set. A setter is
 * first called with an empty string, which just asks whether its variable is set, and gets the
 * file's value when the answer is no. The entries hold references, so the variables must outlive
 * them. The client functions build such entries and turn failures into reported_error, which
 * run_cli prints as a usage error.
 */
#include "corelib/config-entry.hh"

#include <sys/stat.h>

#include <exception>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "corelib/file-util.hh"
#include "corelib/locator.hh"
#include "corelib/print.hh"

namespace tulk {

config_entry host_port_cfg(std::string key, std::string& host, std::uint16_t& port) {
  // The closure copies key for its messages, since the parameter itself is moved into the entry at
  // the end.
  auto set = [key, &host, &port](const std::string& value) {
    if (!value.empty()) {
      // Searching from the right lets the host contain colons: "::1:8080" gives host "::1" and
      // port text "8080".
      const auto colon = value.rfind(':');
      if (colon == 0) report("Failed to parse `", key, "', empty HOST: ", value);
      if (colon == std::string::npos) report("Failed to parse `", key, "': ", value);
      if (colon + 1 == value.size()) report("Failed to parse `", key, "', empty PORT: ", value);
      // Parsed before either variable is assigned, so a bad port leaves both unchanged.
      const std::uint16_t p = parse_port(value.data() + colon + 1, value.size() - colon - 1);
      host = value.substr(0, colon);
      port = p;
    }
    // Half a pair counts as unset: with host "a" and port 0, a file value "b:80" replaces the host
    // as well.
    return !host.empty() && port != 0;
  };
  return {std::move(key), std::move(set)};
}

config_entry string_cfg(std::string key, std::string& target) {
  auto set = [&target](const std::string& value) {
    if (!value.empty()) target = value;
    return !target.empty();
  };
  return {std::move(key), std::move(set)};
}

void fill_from_config(const config_map& keys, const std::vector<config_entry>& entries) {
  for (const config_entry& e : entries) {
    if (e.set(std::string())) continue;
    // The answer is dropped: an empty value in the file leaves the variable unset without an
    // error.
    if (const auto it = keys.find(e.key); it != keys.end()) e.set(it->second);
  }
}

void fill_from_config(const std::filesystem::path& path, const std::vector<config_entry>& entries,
                      std::ostream& warn) {
  const config_map keys = load_config(path);
  struct stat st{};
  // A failing stat costs just the warning; the keys are already loaded and are still applied.
  if (keys.contains("client.password") && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
    warn << "warning: " << path << " holds client.password and can be read by group or others\n";
  fill_from_config(keys, entries);
}

void fill_client_config(const std::filesystem::path& path, std::string& host, std::uint16_t& port, std::string& user,
                        std::string& password, std::ostream& warn) {
  try {
    fill_from_config(path,
                     {host_port_cfg("client.server", host, port), string_cfg("client.user", user),
                      string_cfg("client.password", password)},
                     warn);
  } catch (const std::exception& e) {
    throw reported_error(std::string("in config file: ") + e.what());
  }
}

void fill_default_client_config(std::string& host, std::uint16_t& port, std::string& user, std::string& password,
                                std::ostream& warn) {
  // With everything given, the file is not even looked at, so a broken one does no harm.
  if (!host.empty() && port != 0 && !user.empty() && !password.empty()) return;
  bool present;
  try {
    present = test_file('f', default_client_config);
  } catch (const std::runtime_error& e) {
    throw reported_error(std::string("in config file: ") + e.what());
  }
  if (present) fill_client_config(default_client_config, host, port, user, password, warn);
}

void require_client_target(const std::string& host, std::uint16_t port, const std::string& user) {
  if (host.empty()) throw reported_error("in <repo>: missing HOST");
  if (port == 0) throw reported_error("in <repo>: missing PORT");
  if (user.empty()) throw reported_error("in <repo>: missing USER");
}

}  // namespace tulk
