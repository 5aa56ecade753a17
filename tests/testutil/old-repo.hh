// Repositories in the old layout, for tests of the upgrade and of anything
// that replays such histories: a folder with one file per commit, named
// 0, 1, 2, ..., each holding the commit number as a 64-bit varint, the
// author, the time, the first new node id and the delta kind (varints and
// a length-prefixed string), then the encoded delta.
//
// The header bytes are written here by hand, independently of the
// library's serializer; the deltas are encoded by the library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/model.hh"

namespace tulk_test {

struct old_commit {
  std::uint64_t stored_id = 0;  // the number inside the file, normally its name
  std::string who;
  std::uint64_t when = 0;
  std::uint32_t nid0 = 0;
  std::uint16_t type = 0;  // the delta kind as stored
  std::string delta;       // the delta's bytes

  template <class K>
  static old_commit of(std::uint64_t id, std::string who, std::uint64_t when, std::uint32_t nid0,
                       const tulk::delta<K>& d) {
    std::stringbuf sb;
    tulk::delta_traits<K>::save(d, sb);
    return {id, std::move(who), when, nid0, static_cast<std::uint16_t>(K::value), std::move(sb).str()};
  }
};

// The header's bytes.
std::string old_header_bytes(const old_commit& c);
// The whole file: header and delta.
std::string old_commit_bytes(const old_commit& c);

// Writes commits[i] as dir/i; creates dir (and its parents) when missing.
void write_old_repo(const std::filesystem::path& dir, const std::vector<old_commit>& commits);

// n commits numbered 0 .. n-1 with random contents, the kinds 1025 to 1031
// in turn; the same seed gives the same history.
std::vector<old_commit> random_old_history(std::uint64_t seed, std::size_t n);

}  // namespace tulk_test
