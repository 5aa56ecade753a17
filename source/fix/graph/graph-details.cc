// The proofreading report of the whole model.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fix/graph/graph-search.hh"

namespace tulk {

namespace {

// The limit holds for the example lists alone; the counters beside them go on past it.
constexpr std::size_t max_examples = 10;

void keep_example(std::vector<node_id>& list, node_id n) {
  if (list.size() < max_examples) list.push_back(n);
}

// The separator comes before each id, so ids 5 and 7 after "Eg" read "Eg, 5, 7", and an empty list
// adds nothing.
void put_ids(std::string& out, const std::vector<node_id>& ids) {
  for (node_id n : ids) {
    out += ", ";
    out += std::to_string(static_cast<std::uint32_t>(n));
  }
}

}  // namespace

std::string get_graph_details(const edge_model::view& m) {
  std::uint64_t total = 0, unexamined = 0, open_ends = 0;
  std::vector<node_id> unexamined_eg, open_eg, zero_eg;
  for (const auto& [eid, e] : m._edges) {
    // End points are vertices and are counted in the vertex loop, so an edge of 5 points adds 3
    // here. The guard also keeps the unsigned size() - 2 from wrapping.
    if (e.points.size() < 3) continue;
    total += e.points.size() - 2;
    for (std::size_t i = 1; i + 1 < e.points.size(); ++i)
      if (!e.points[i].examined()) {
        ++unexamined;
        keep_example(unexamined_eg, e.nodes[i]);
      }
  }
  total += m._vertices.size();
  for (const auto& [id, v] : m._vertices) {
    if (!v.attr.examined()) {
      ++unexamined;
      keep_example(unexamined_eg, id);
    }
    if (v.edges.empty()) keep_example(zero_eg, id);
    // A vertex with one edge or none is an open end unless it carries a "state" prop. An isolated
    // vertex without one therefore appears both here and among the zero-degree examples.
    if (v.edges.size() < 2 && !m._props.contains({id, "state"})) {
      ++open_ends;
      keep_example(open_eg, id);
    }
  }
  std::vector<node_id> misplaced;
  std::vector<std::pair<node_id, const std::string*>> roots;
  for (const auto& [pid, value] : m._props) {
    if (pid.key == "state") {
      // A deleted node may leave its annotation behind: not listed.
      const auto at = m._nodes.find(pid.node);
      if (at == m._nodes.end()) continue;
      // An end state belongs on a vertex with fewer than two edges; one within an edge or on a
      // vertex with two or more is listed. The edge test comes first, so the vertex lookup runs
      // just for nodes on vertices.
      if (at->second.edge != 0 || m._vertices.at(at->second.vertex).edges.size() >= 2) misplaced.push_back(pid.node);
    } else if (pid.key == "root") {
      // The pointer refers into m._props, so the model must stay unchanged until the text is
      // built.
      roots.emplace_back(pid.node, &value);
    }
  }

  std::string out = "Proofreading: " + std::to_string(unexamined) + "/" + std::to_string(total) + "\nEg";
  put_ids(out, unexamined_eg);
  out += "\nTerminal states: " + std::to_string(open_ends) + "/" + std::to_string(m._vertices.size()) + "\nEg";
  put_ids(out, open_eg);
  out += "\n";
  if (!zero_eg.empty()) {
    out += "Zero-degree vertices";
    put_ids(out, zero_eg);
    out += "\n";
  }
  out += "Bad term annot:\n";
  for (node_id n : misplaced) out += "@" + std::to_string(static_cast<std::uint32_t>(n)) + "\n";
  out += "\nAll roots (N=" + std::to_string(roots.size()) + "):\n";
  for (const auto& [n, name] : roots) out += "@" + std::to_string(static_cast<std::uint32_t>(n)) + "=" + *name + "\n";
  out += "\nAll logs (N=" + std::to_string(m._logs.size()) + "):\n";
  for (const std::string& log : m._logs) out += log + "\n";
  return out;
}

}  // namespace tulk
