/*
 * Loads plugin libraries on demand and keeps one entry per accepted name in a state shared by all
 * loaders. The holders' count creates that state for the first loader and destroys it with the
 * last, so a plugin pointer from load() is valid only while some loader exists. An entry moves
 * from a pending path to a tried one, and a failed try leaves it with a null plugin.
 */
#include "corelib/plugin.hh"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "corelib/dirs.hh"
#include "corelib/invariant.hh"
#include "corelib/locator.hh"
#include "corelib/print.hh"

namespace tulk {

Plugin::~Plugin() = default;
Program::~Program() = default;

namespace {
constexpr const char* kEntrySymbol = "tulk_create_plugin_vTULK_API_VERSION";
using entry_fn = Plugin* (*)();

// Checks "abc-pr4m" as "abc". A bare "-pr4m" is not longer than the tag, so it is checked whole.
const char* name_problem(std::string_view name) {
  if (name.size() > Program_TAG.size() && name.substr(name.size() - Program_TAG.size()) == Program_TAG)
    name.remove_suffix(Program_TAG.size());
  return check_name(name.data(), static_cast<int>(name.size()));
}
}  // namespace

struct PluginLoader::State {
  struct Entry {
    void* handle = nullptr;
    std::unique_ptr<Plugin> plugin;
    std::string path;  // still to be opened; empty once tried
  };
  std::map<std::string, Entry> entries;

  // Works in name order, closing each library right after deleting its own plugin.
  ~State() {
    for (auto& [name, e] : entries) {
      e.plugin.reset();  // its code lives in the library
      if (e.handle) dlclose(e.handle);
    }
  }
};

PluginLoader::State* PluginLoader::_instance = nullptr;
int PluginLoader::_inst_refc = 0;

namespace {
std::unique_ptr<PluginLoader::State>& state_owner() {
  static std::unique_ptr<PluginLoader::State> owner;
  return owner;
}
}  // namespace

void PluginLoader::create_instance() {
  // The constructor raises the count before calling this, hence 1 and not 0.
  TULK_INVARIANT(!_instance && _inst_refc == 1);
  state_owner() = std::make_unique<State>();
  _instance = state_owner().get();
}

void PluginLoader::destroy_instance() {
  TULK_INVARIANT(_instance && _inst_refc == 0);
  _instance = nullptr;
  state_owner().reset();
}

PluginLoader::PluginLoader() {
  if (++_inst_refc == 1) create_instance();
  _state = _instance;
}

PluginLoader::~PluginLoader() {
  if (--_inst_refc == 0) destroy_instance();
}

Plugin* PluginLoader::load(const std::string& name) {
  auto found = _state->entries.find(name);
  if (found == _state->entries.end()) {
    if (const char* why = name_problem(name)) report("Illegal plugin name: ", why);
    // Entered before the checks below, so when one of them throws, the entry stays with an empty
    // path and the next load of the name returns null. Illegal names throw above and leave no
    // entry.
    found = _state->entries.emplace(name, State::Entry{}).first;
    if (libdir().empty()) report("plugin directory unknown");
    std::string path = std::string(libdir()) + "/tulk/" + name + ".so";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) report("stat(", std::filesystem::path(path), "): ", std::strerror(errno));
    found->second.path = std::move(path);
  }
  State::Entry& e = found->second;
  if (!e.path.empty()) {
    // Emptied before dlopen so that a throw further down still counts as the one try. The explicit
    // clear is needed because a moved-from string has unspecified content.
    const std::string path = std::move(e.path);
    e.path.clear();
    // Stored in the entry at once, so the library is closed with the state even if the symbol
    // lookup fails.
    e.handle = dlopen(path.c_str(), RTLD_LAZY);
    if (!e.handle) report("dlopen(", std::filesystem::path(path), "): ", dlerror());
    // Drops any older error, so the message below belongs to dlsym.
    dlerror();
    void* sym = dlsym(e.handle, kEntrySymbol);
    if (!sym) report("dlsym(\"", kEntrySymbol, "\"): ", dlerror());
    e.plugin.reset(reinterpret_cast<entry_fn>(sym)());
  }
  return e.plugin.get();
}

std::vector<std::string> PluginLoader::list(const std::string& suffix) const {
  std::vector<std::string> names;
  for (const auto& [name, e] : _state->entries)
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tulk
