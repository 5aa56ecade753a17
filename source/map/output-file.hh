// Whole-file output of tulk-map, gzip-compressed when the name has the
// extension ".gz".
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace tulk::map {

// Writes the file through fill. A new or regular file is written under a
// temporary name in its folder, flushed to the disk and renamed into place,
// so that a failed run leaves an earlier file as it was; it keeps the mode
// of the file it replaces. Anything else that exists (a device, a pipe) is
// written directly. Throws std::runtime_error "cannot open file: <path>"
// when the file cannot be created, "failed to write file: <path>" when
// writing, flushing or renaming fails, the path as std::quoted writes it;
// other exceptions of fill pass through. The temporary file is removed on
// every failure.
void write_output_file(const std::string& path, const std::function<void(std::ostream&)>& fill);

}  // namespace tulk::map
