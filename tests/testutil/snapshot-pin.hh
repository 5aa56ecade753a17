// Pinning model snapshots to the bytes of an earlier build: a hash of the
// encoded snapshot with its one-node edges in id order (their order followed
// the walk of the model's old hash table, which no reader depends on).
#pragma once

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "corelib/model.hh"

namespace tulk_test {

inline std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The snapshot with its one-node edges, which lead the edge list, by id.
// Throws std::runtime_error when the bytes are no snapshot.
inline std::string canonical_snapshot(const std::string& snapshot) {
  std::stringbuf in(snapshot);
  tulk::model_state st;
  if (!st.load(in)) throw std::runtime_error("not a snapshot");
  const auto one_node = [](const auto& e) { return e.nodes.size() == 1; };
  const auto lone_end = std::find_if_not(st.edges.begin(), st.edges.end(), one_node);
  if (std::any_of(lone_end, st.edges.end(), one_node)) throw std::runtime_error("one-node edge among the chains");
  std::stable_sort(st.edges.begin(), lone_end, [](const auto& a, const auto& b) { return a.nodes[0] < b.nodes[0]; });
  std::stringbuf out;
  st.save(out);
  return std::move(out).str();
}

}  // namespace tulk_test
