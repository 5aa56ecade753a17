// The external coordinate transform: every node position of all jobs goes
// through one run of a user-given command, as one line "x y z" per node on
// its standard input; the command answers each with one line that begins
// with the new x, y and z.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "map/job.hh"

namespace tulk::map {

// The words of a command line: split at spaces outside double quotes, the
// quotes removed.
std::vector<std::string> split_command(std::string_view command);

// Runs the command without a shell (the first word is looked up in PATH
// unless it holds a "/"); its standard error, environment and working
// directory are this program's. Returns its exit code, or the number of
// the signal that ended it; the positions are replaced only when it is 0
// and every node got an answer. Throws std::runtime_error "failed to
// launch" when the command cannot be started, and a message naming the
// fault when a command that exited with 0 answered with fewer, more or
// malformed lines, or stopped reading early. Standard output and input of
// this program are not touched. Ignore SIGPIPE before calling.
int filter_xform(const char* command, std::vector<JobData>& jobs);

}  // namespace tulk::map
