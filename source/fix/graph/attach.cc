// Attachment resolution: structures whose root names the node they belong
// to ("root" = "attach@" target) are joined to it for good, for the export.
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "corelib/print.hh"
#include "fix/graph/load-priv.hh"

namespace tulk {

namespace {

constexpr std::string_view ATTACH = "attach@";

// One unsigned 32-bit decimal number at the front of text; the rest.
std::string_view parse_id(std::string_view text, std::uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc()) throw std::system_error(std::make_error_code(ec));
  return text.substr(static_cast<std::size_t>(end - text.data()));
}

// The target after "attach@": N1 or N1-N2.
link_id parse_target(std::string_view text) {
  std::uint32_t n1 = 0, n2 = 0;
  text = parse_id(text, n1);
  if (text.empty()) return {n1, 0};
  if (text.front() != '-') throw std::runtime_error("wrong attachment format");
  if (!parse_id(text.substr(1), n2).empty()) throw std::runtime_error("wrong attachment format 2");
  return {n1, n2};
}

}  // namespace

void edge_model::apply_attach() {
  using namespace edge_model_load_PRIV;
  updater u(*this);
  PRIV& p = PRIV::of(*this);
  // Collect everything first: a malformed value or a root that is no
  // vertex stops the call before anything changes.
  std::unordered_map<node_id, misc_attr> types;
  std::unordered_map<node_id, link_id> targets;
  std::vector<node_id> order;
  for (const auto& [id, value] : p._props) {
    if (id.key != PRIV::ROOT_KEY || !std::string_view(value).starts_with(ATTACH)) continue;
    const vertex& v = p._vertices.at(id.node);
    types.try_emplace(id.node, v.attr.misc & misc_type_mask);
    if (targets.try_emplace(id.node, parse_target(std::string_view(value).substr(ATTACH.size()))).second)
      order.push_back(id.node);
  }
  if (types.empty()) return;
  // Untyped nodes of an attached structure take its root's type.
  const auto retype = [&](node_id root, node_attr& a) {
    if (const auto t = types.find(root); t != types.end() && (a.misc & misc_type_mask) == 0) a.misc |= t->second;
  };
  for (auto& [id, e] : p._edges)
    for (node_attr& a : e.points) retype(e.root, a);
  for (auto& [id, v] : p._vertices) retype(v.root, v.attr);

  for (const node_id a : order) {
    const link_id t = targets.at(a);
    if (t.node == 0 || t.node2 != 0 || t.node == a) {
      print(1, "attach skipped: ", a, " to ", t);
      continue;
    }
    const position pos = p.get_position(t.node);
    node_id v = t.node;
    if (pos.edge != 0)
      v = make_vertex(p, t.node);
    else if (pos.null())
      v = 0;
    if (v == 0) {
      print(1, "attach skipped: ", a, " to ", t);
      continue;
    }
    if (!p.chg_vert(a)) throw std::runtime_error("failed to chg vert");
    if (!p.chg_vert(v)) throw std::runtime_error("failed to chg vert 2");
    edge joint;
    joint.left = a;
    joint.right = v;
    joint.nodes = {a, v};
    joint.points = {p.get_vert(a)->attr, p.get_vert(v)->attr};
    const std::uint32_t id = p.add_edge(std::move(joint));
    if (id == 0) throw std::runtime_error("failed to connect");
    p.chg_vert(a)->edges.push_back({id, false});
    p.chg_vert(v)->edges.push_back({id, true});
    p._props.erase(p._props.find(prop_id{a, std::string(PRIV::ROOT_KEY)}));
  }
  // The root props were removed from the committed table directly.
  p._aux_full = true;
  if (!u.apply()) throw std::runtime_error("failed to apply attachments");
}

}  // namespace tulk
