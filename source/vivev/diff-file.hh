// Diff files: the node lists that name what proofreading must look at
// again (tulk-vivev --diff).
//
// Text, one entry a line; a CR before the line feed is dropped and empty
// lines are skipped. An entry is "+N", "-N", "!N", "+N/M" or "-N/M" with N
// and M plain decimal node ids (leading zeros allowed, at most 2^32 - 1)
// and nothing else on the line. Every fault throws std::runtime_error with
// the fixed texts below; nothing is added for the refused line.
// No shared state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corelib/model.hh"

namespace tulk::vivev {

// The nodes one line names, appended to out. Errors: "cannot parse line",
// "wrong diff format", "cannot parse line 2", "cannot parse line 3",
// "cannot parse line 4" (see the reset's diff checks).
void parse_diff_line(std::string_view line, std::vector<node_id>& out);

// Every node the file names, in file order, appended to out; a file that
// cannot be opened or read to its end gives "failed to read file".
void read_diff_file(const std::string& path, std::vector<node_id>& out);

// Reads every file as read_diff_file does, to tell a fault before anything
// connects; the message then has a second line naming the file and the
// line ("b.diff: line 7") or why it cannot be read.
void check_diff_files(const std::vector<std::string>& paths);

}  // namespace tulk::vivev
