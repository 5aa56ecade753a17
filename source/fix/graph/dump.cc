// The committed model as a snapshot, and the comparison of two models that
// checks a snapshot before it is stored.
#include <algorithm>
#include <string_view>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corelib/print.hh"
#include "fix/graph/edge-model-priv.hh"

namespace tulk {

namespace {

using edge = edge_model::edge;

// The edges by id: matched by rank, so renumbered models compare equal.
std::vector<std::pair<std::uint32_t, const edge*>> edges_by_id(const edge_model::edge_table& edges) {
  // The pointers lead into the table itself, so the result is usable only while the table is
  // unchanged.
  std::vector<std::pair<std::uint32_t, const edge*>> out;
  out.reserve(edges.size());
  for (const auto& [id, e] : edges) out.emplace_back(id, &e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

mem_file to_mem_file(std::string_view bytes) {
  mutable_mem_file f(bytes.size() <= mem_file_PRIV::SMALL_CAPACITY);
  f.append(bytes);
  return mem_file(std::move(f));
}

}  // namespace

mem_file edge_model::view::dump_state(std::int64_t n) const {
  model_state st;
  st.commit_num = static_cast<std::uint32_t>(n);
  // Isolated vertices by id, so equal models dump equal bytes.
  std::vector<std::pair<node_id, const node_attr*>> alone;
  // A vertex with edges is already written as an end node of those edges; only one without edges
  // needs an entry of its own, a chain of a single node.
  for (const auto& [id, v] : _vertices)
    if (v.edges.empty()) alone.emplace_back(id, &v.attr);
  std::sort(alone.begin(), alone.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  st.edges.reserve(alone.size() + _edges.size());
  for (const auto& [id, attr] : alone) st.edges.push_back({{id}, {*attr}});
  // Edge ids are not written, only their order survives, which is why equal() compares edges by
  // rank.
  for (const auto& [id, e] : edges_by_id(_edges)) st.edges.push_back({e->nodes, e->points});
  st.props.reserve(_props.size());
  // split_prop() cuts at the first "=", so a value may contain one but a key may not. The sort
  // below removes the hash table's order from the bytes.
  for (const auto& [id, value] : _props) st.props.emplace_back(id.node, id.key + "=" + value);
  std::sort(st.props.begin(), st.props.end());
  st.logs = _logs;

  std::stringbuf sb;
  if (!st.save(sb)) report("failed to save delta");
  return to_mem_file(sb.view());
}

// Leaves out logs and the bookkeeping fields such as root, in_loop and finished, so models that
// differ only there count as equal.
bool edge_model::view::equal(const view& other) const {
  const view& a = *this;
  const view& b = other;
  // With equal sizes, finding each vertex of a in b is enough; no pass the other way is needed.
  // The props below rely on the same.
  if (a._vertices.size() != b._vertices.size()) return false;
  for (const auto& [id, va] : a._vertices) {
    auto it = b._vertices.find(id);
    // Only the number of edge ends is compared, because the edge ids in them may differ between
    // equal models; the edges themselves are checked below.
    if (it == b._vertices.end() || !(it->second.attr == va.attr) || it->second.edges.size() != va.edges.size())
      return false;
  }
  const auto ea = edges_by_id(a._edges), eb = edges_by_id(b._edges);
  if (ea.size() != eb.size()) return false;
  for (std::size_t i = 0; i < ea.size(); ++i) {
    const edge& x = *ea[i].second;
    const edge& y = *eb[i].second;
    if (x.left != y.left || x.right != y.right || x.nodes != y.nodes || x.points != y.points) return false;
  }
  if (a._props.size() != b._props.size()) return false;
  for (const auto& [id, value] : a._props) {
    auto it = b._props.find(id);
    if (it == b._props.end()) return false;
    if (it->second != value) {
      print(it->second, "!=", value);
      return false;
    }
  }
  return true;
}

}  // namespace tulk
