// Helpers of the loading tests: staging deltas and commit records into a
// graph model, committing them, and the model reduced to what it means
// (nodes with all four point words, links, props, logs), which holds
// whatever the edge ids and the edge directions are.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "fix/graph/edge-model.hh"
#include "testutil/mem-file-text.hh"
#include "vovoro/model-testing.hh"

namespace load_testing {

// The delta names of the repository model's tests: edge, prop, chg,
// patch, del, proof, reset, reset0.
using namespace model_testing;

constexpr std::uint32_t LOG = 0xFFFFFFFF;

inline tulk::node_attr at(double x, double y = 0, double z = 0) { return {x, y, z, 1.0, 2}; }

struct picture {
  std::map<std::uint32_t, tulk::node_attr> nodes;
  std::set<std::pair<std::uint32_t, std::uint32_t>> links;  // larger id first
  // The end points of the edges, attribute words cut to the 17 bits an
  // edge keeps whichever way it runs.
  std::multiset<std::pair<std::uint32_t, std::array<std::uint32_t, 4>>> ends;
  std::multiset<std::pair<std::uint32_t, std::string>> props;  // "key=value"
  std::vector<std::string> logs;
  friend bool operator==(const picture&, const picture&) = default;
  friend std::ostream& operator<<(std::ostream& os, const picture& p) {
    os << p.nodes.size() << " nodes:";
    for (const auto& [n, a] : p.nodes) os << ' ' << n << '/' << std::hex << a.misc << std::dec;
    os << "; links:";
    for (const auto& [a, b] : p.links) os << ' ' << a << '-' << b;
    os << "; props:";
    for (const auto& [n, t] : p.props) os << ' ' << n << ':' << t;
    os << "; logs:";
    for (const auto& l : p.logs) os << " \"" << l << '"';
    return os;
  }
};

// The committed model: vertices with their points, inner nodes with the
// points their edges hold.
inline picture picture_of(tulk::edge_model& m) {
  auto r = m.lock_read();
  picture p;
  for (const auto& [id, v] : r._vertices) p.nodes[id] = v.attr;
  for (const auto& [id, e] : r._edges) {
    for (std::size_t i = 0; i < e.nodes.size(); ++i) {
      if (i > 0 && i + 1 < e.nodes.size()) {
        p.nodes[e.nodes[i]] = e.points[i];
      } else {
        const tulk::node_attr& a = e.points[i];
        p.ends.emplace(e.nodes[i], std::array<std::uint32_t, 4>{
                                       static_cast<std::uint32_t>(a.ipos[0]), static_cast<std::uint32_t>(a.ipos[1]),
                                       static_cast<std::uint32_t>(a.ipos[2]), a.misc & tulk::misc_new_node_mask});
      }
      if (i == 0) continue;
      const std::uint32_t a = e.nodes[i - 1], b = e.nodes[i];
      p.links.emplace(std::max(a, b), std::min(a, b));
    }
  }
  for (const auto& [id, value] : r._props) p.props.emplace(id.node, id.key + "=" + value);
  p.logs.assign(r._logs.begin(), r._logs.end());
  return p;
}

// The snapshot bytes of the committed model.
inline std::string dump_of(tulk::edge_model& m) { return tulk_test::text_of(m.lock_read().dump_state(0)); }

// Stages one delta under its own loader.
template <class K>
bool stage(tulk::edge_model& m, tulk::node_id first, tulk::delta<K> d) {
  tulk::edge_model::loader l(m);
  return m.load<K>(first, std::move(d));
}

inline bool commit(tulk::edge_model& m) {
  tulk::edge_model::updater u(m);
  return u.apply();
}

// Stages and commits one delta; false when either step fails.
template <class K>
bool load_apply(tulk::edge_model& m, tulk::node_id first, tulk::delta<K> d) {
  tulk::edge_model::updater u(m);
  // The updater holds the staging lock: stage through the model itself.
  return m.load<K>(first, std::move(d)) && u.apply();
}

// A refused delta: load false, the updater ends without apply, and the
// model dumps the same bytes as before.
template <class K>
void expect_refused(tulk::edge_model& m, tulk::node_id first, tulk::delta<K> d, const std::string& what = {}) {
  const std::string before = dump_of(m);
  const picture seen = picture_of(m);
  EXPECT_FALSE(stage(m, first, std::move(d))) << what;
  { tulk::edge_model::updater u(m); }
  EXPECT_EQ(dump_of(m), before) << what;
  EXPECT_EQ(picture_of(m), seen) << what;
}

// A commit record: header and delta, as the server stores and sends it.
template <class K>
tulk::mem_file record_file(std::uint32_t id, std::uint32_t nid0, const tulk::delta<K>& d) {
  std::stringbuf sb;
  tulk::commit_info info{id, "ann", 0, nid0, K::value};
  info.save(sb);
  tulk::delta_traits<K>::save(d, sb);
  return tulk_test::file_of(std::move(sb).str());
}

}  // namespace load_testing
