// Reading of tulk-brief's input files.
#pragma once

#include <string>

#include "corelib/swc-data.hh"

namespace tulk::brief {

using SwcData = tulk::swc_data;

// Appends the file to `into` (plain, or gzip for ".gz"). Throws
// std::runtime_error "Failed to read swc file." when it cannot be opened or
// read or holds a line the reader refuses, with the reason on a second line
// ("<path>: line 3, column 14: expected a blank"); "dup node" for an id
// already in `into` and "invalid parent id" for a parent not in it.
void read_swc(const std::string& path, SwcData& into);

// Throws for an error of load_swc_file or read_swc_file as read_swc does;
// why is the reason they gave.
void check_swc_load(swc_load_error e, const std::string& why);

}  // namespace tulk::brief
