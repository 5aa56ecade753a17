// A gzip member of the given bytes (zlib, level 6), for fixtures of the
// readers that take gzip input. Throws std::runtime_error when zlib fails.
#pragma once

#include <string>

namespace tulk_test {

std::string gzip(const std::string& in);

}  // namespace tulk_test
