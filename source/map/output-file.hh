// Whole-file output of tulk-map, gzip-compressed when the name has the
// extension ".gz".
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace tulk::map {

// Writes the file through fill. A new or regular file is written under a
// temporary name in its folder, flushed to the disk and renamed into place,
// so that a failed run leaves an earlier file as it was; it keeps the mode
// of the file it replaces. Anything else that exists (a device, a pipe) is
// written directly. Throws std::runtime_error "cannot open file: <quoted>"
// when the file cannot be created, "failed to write file: <quoted>" when
// writing, flushing or renaming fails; other exceptions of fill pass
// through. The temporary file is removed on every failure.
void write_output_file(const std::string& path, const std::function<void(std::ostream&)>& fill);

// The text in double quotes, with a backslash before every double quote
// and backslash in it.
std::string quoted_path(std::string_view path);

}  // namespace tulk::map
