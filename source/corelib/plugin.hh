// Plugins: shared objects "<libdir>/tulk/<name>.so" that export one entry
// function, tulk_create_plugin_vTULK_API_VERSION, returning a new plugin
// object. The loader owns the objects it obtained.
//
// Threads: none of this locks anything; use the loader from one thread at a
// time. The loader state is process-wide and lives while at least one
// PluginLoader object exists; when the last one goes, every plugin object
// is deleted and then every library closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tulk {

// One option or positional argument of a program. An item whose id is below
// 256 (its short letter) or whose long name is set is an option; any other
// item is a positional argument.
struct CliOption {
  uint32_t id = 256;
  bool required = false;    // option: shown in the usage line; argument: must be given
  bool repeatable = false;  // may be given more than once
  std::string long_name;
  std::string extra;  // free for the program's own use; the help does not show it
  std::string help;   // may hold several lines
  bool arg_required = false;  // for an option taking an argument: mandatory argument
  std::string arg_name;       // empty: the option takes no argument

  bool is_option() const { return id < 256 || !long_name.empty(); }
};

class Plugin {
 public:
  virtual ~Plugin();
};

// A plugin that is a runnable program (file name "<name>-pr4m.so").
class Program : public Plugin {
 public:
  ~Program() override;
  // Takes the program's command line before run(); returns 0 to go on, or
  // the exit status to stop with.
  virtual int init(int argc, char** argv) = 0;
  // Runs the program; returns its exit status.
  virtual int run() = 0;

  std::string summary;              // shown under the usage line of the help
  std::vector<CliOption> options;   // items of the help, in order
};

// The tag that marks program plugins: the program P is the plugin P-pr4m.
constexpr std::string_view Program_TAG = "-pr4m";

class PluginLoader {
 public:
  struct State;

  // Holds the process-wide loader state, creating it for the first holder.
  PluginLoader();
  // Lets go of it, destroying it when this was the last holder.
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // The plugin object of the named plugin, loading its library on first
  // use. Each name is tried once per state: after a failure (thrown as
  // std::runtime_error with the stat/dlopen/dlsym message) the name yields
  // null. A name that is not a valid name (check_name; for a program, the
  // part before "-pr4m") is refused with std::runtime_error
  // "Illegal plugin name: <reason>" and not remembered, so no path can be
  // made of a name. With the library directory undetermined, nothing is
  // loaded ("plugin directory unknown").
  Plugin* load(const std::string& name);

  // Names loaded or tried so far that are longer than the suffix and end
  // with it, in ascending byte order.
  std::vector<std::string> list(const std::string& suffix) const;

  // The state's life, driven by the holders' count; misuse stops the process.
  static void create_instance();   // requires !_instance && _inst_refc == 1
  static void destroy_instance();  // requires _instance && _inst_refc == 0
  static State* _instance;
  static int _inst_refc;

 private:
  State* _state;
};

}  // namespace tulk

// The entry function every plugin library defines (with C linkage).
extern "C" tulk::Plugin* tulk_create_plugin_vTULK_API_VERSION();
