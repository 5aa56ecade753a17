// What the single-file and the split writer share: the output chain's
// settings, the head of every file, and the writer's failure texts.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "corelib/output-file.hh"
#include "corelib/swc.hh"

namespace tulk::exporter {

// gzip: deflate level 4, window bits 15, memory level 8, a 4096-byte
// buffer, no name, no comment, time stamp 0.
output_file_options swc_file_options(bool gzip);

// The header block and the comment, then body(out). A failing line ends as
// std::runtime_error with swc_output's text ("failed to write node" ...).
void fill_swc(std::ostream& os, const std::string& comment, const std::function<void(swc_output&)>& body);

// Runs write (a write_output_file call); its own failures become "failed to
// open file" or "failed to close file", the reason a debug line.
void with_swc_errors(const std::function<void()>& write);

}  // namespace tulk::exporter
