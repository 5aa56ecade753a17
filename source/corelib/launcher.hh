// Texts of a launcher that runs program plugins: version, usage, the help of
// one program plugin built from its option descriptions, and the hints that
// refer to the help. Not thread-safe (cli_help uses the plugin loader).
#pragma once

#include <ostream>
#include <vector>

#include "corelib/plugin.hh"

namespace tulk {

// The version text, on stdout.
std::ostream& cli_version();

// The launcher's usage, on stdout; prog is the path it was started with.
std::ostream& cli_usage(const char* prog);

// The help of the program plugin `program` (file program-pr4m.so), on
// stdout; writes nothing when that plugin failed to load before. Throws
// std::runtime_error "Failed to load program: <why>", or "invalid option"
// for an item it cannot show. The plugin is unloaded again on return unless
// another PluginLoader holds the loader state.
void cli_help(const char* prog, const char* program);

// "Try '<prog> --help <program>' for more information." on stderr.
std::ostream& cli_refer_usage(const char* prog, const char* program);
// "Try '<prog> --help' for more information." on stderr.
std::ostream& cli_refer_usage(const char* prog);

// Option parsing for program plugins is not provided: returns 0.
int cli_parse_options(Program* program, const std::vector<CliOption>& options, int argc, char** argv);

namespace launcher_PRIV {
// The help text of a program, as cli_help writes it.
void write_help(std::ostream& out, const char* prog, const char* program, const Program& p);
}  // namespace launcher_PRIV

}  // namespace tulk
