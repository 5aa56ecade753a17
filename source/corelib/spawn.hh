// Starting a user-given command over pipes, without a shell.
//
// spawn_piped starts words[0] (found on PATH) with words as its arguments,
// child_in as its standard input and child_out as its standard output. The
// child gets the default SIGPIPE whatever this program does with it; on
// request it also leads a process group of its own and keeps no descriptor
// but 0-2. Returns the pid, or -1 with the reason as a debug line named by
// `who`. Thread-safe; the caller waits for the child.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tulk {

struct spawn_options {
  bool own_group = false;     // the child leads a new process group
  bool close_others = false;  // the child keeps only descriptors 0-2
};

// A command line cut into words at any of `blanks` (a run counts once);
// double quotes group blanks into a word and are dropped.
std::vector<std::string> split_command_words(std::string_view text, std::string_view blanks);

pid_t spawn_piped(const std::vector<std::string>& words, int child_in, int child_out, spawn_options opts,
                  std::string_view who);

}  // namespace tulk
