// Memory files from and to strings, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "corelib/mem-file.hh"

namespace tulk_test {

inline tulk::mem_file file_of(const std::string& s) {
  tulk::mutable_mem_file f;
  f.append(s);
  return tulk::mem_file(std::move(f));
}

inline std::string text_of(const tulk::mem_file& f) {
  std::string s;
  for (std::uint64_t off = 0; off < f.length();) {
    // A piece may cover only part of the file, so the loop goes on from where each one ends; an
    // empty file gives an empty string.
    const auto piece = f.map(off);
    s.append(piece.data(), piece.size());
    off += piece.size();
  }
  return s;
}

}  // namespace tulk_test
