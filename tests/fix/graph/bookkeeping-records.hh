// Every bookkeeping field of a committed model, to compare two models (or
// one model before and after a pass) record by record, and the ids that
// differ for the failure message.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "graph-testing.hh"

namespace graph_testing {

struct records {
  std::map<std::uint32_t, std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool, bool, bool>> vertices;
  std::map<std::uint32_t, std::tuple<std::uint32_t, std::uint32_t, bool, bool>> edges;
  bool raised = false;
  friend bool operator==(const records&, const records&) = default;
};

inline records records_of(edge_model& m) {
  auto r = m.lock_read();
  records out;
  for (const auto& [id, v] : r._vertices)
    out.vertices[id] = {v.root, v.parent_vert, v.parent_edge, v.in_loop, v.raised, v.finished};
  for (const auto& [id, e] : r._edges) out.edges[id] = {e.root, e.parent_vert, e.in_loop, e.raised};
  out.raised = r._raised;
  return out;
}

inline std::string differences(const records& a, const records& b) {
  std::ostringstream os;
  for (const auto& [id, v] : a.vertices)
    if (auto it = b.vertices.find(id); it == b.vertices.end() || it->second != v) os << " vertex " << id;
  for (const auto& [id, e] : a.edges)
    if (auto it = b.edges.find(id); it == b.edges.end() || it->second != e) os << " edge " << id;
  if (a.raised != b.raised) os << " _raised";
  return os.str();
}

}  // namespace graph_testing
