/*
 * Keeps nodes in two arrays indexed by id, entries and live flags, and links as 64-bit keys in a
 * set. reset() fills them and marks the copy valid; apply() then replays notes on top. Once either
 * has ended in drop(), only another reset() makes the copy usable.
 */
#include "vovoro/model-dump-tables.hh"

namespace tulk::vovoro_PRIV {

namespace {

// Ids kept by id may run this far ahead of the live nodes: removed nodes
// leave holes, and a model that removed most of its nodes is copied whole.
constexpr std::size_t kSlack = 1 << 20;

}  // namespace

bool dump_tables::make_room(std::uint32_t id) {
  if (id < _nodes.size()) return true;
  const std::size_t want = std::size_t{id} + 1;
  // With no live nodes the limit is 4 + 1048576 = 1048580 slots, so id 1048579 still fits and
  // 1048580 is refused.
  if (want > 4 * (_live_count + 1) + kSlack) return false;
  // Grows by halves so that ids coming one by one cost no copy each.
  const std::size_t n = std::max(want, _nodes.size() + _nodes.size() / 2);
  _nodes.resize(n);
  // Both arrays keep one length: has_node() checks an id against _nodes alone before reading
  // _live.
  _live.resize(n, 0);
  return true;
}

void dump_tables::drop() noexcept {
  _valid = false;
  _live_count = 0;
  _nodes = {};
  _live = {};
  _links = {};
  _props.clear();
  _logs.clear();
}

bool dump_tables::reset(const std::vector<dump_node>& nodes,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& links,
                        std::map<prop_key, std::string>&& props, std::vector<std::string>&& logs) {
  drop();
  // Set before the loop because make_room() derives its limit from it.
  _live_count = nodes.size();
  for (const dump_node& n : nodes) {
    if (!make_room(n.id)) {
      drop();
      return false;
    }
    _nodes[n.id] = n;
    _live[n.id] = 1;
  }
  _links.reserve(links.size() + links.size() / 4);
  for (const auto& [a, b] : links) _links.insert(key(a, b));
  _props = std::move(props);
  _logs = std::move(logs);
  _valid = true;
  return true;
}

bool dump_tables::apply(const table_changes& c) {
  if (!_valid) return false;
  try {
    return apply_each(c);
  } catch (...) {
    drop();  // half applied: of no use
    throw;
  }
}

bool dump_tables::apply_each(const table_changes& c) {
  for (const table_changes::node& n : c.nodes) {
    if (!n.live) {
      // Removing an absent node changes nothing, which keeps the unsigned count from wrapping
      // below zero.
      if (has_node(n.id)) {
        _live[n.id] = 0;
        --_live_count;
      }
      continue;
    }
    if (!make_room(n.id)) {
      drop();
      return false;
    }
    // A note for a node already live replaces its entry without counting it twice.
    if (!_live[n.id]) ++_live_count;
    _nodes[n.id] = {n.id, n.attr, n.nref};
    _live[n.id] = 1;
  }
  for (const table_changes::link& l : c.links) {
    if (l.live)
      _links.insert(key(l.node, l.node2));
    else
      _links.erase(key(l.node, l.node2));
  }
  for (const table_changes::prop& p : c.props) {
    if (p.live)
      _props.insert_or_assign({p.node, p.key}, p.value);
    else
      _props.erase({p.node, p.key});
  }
  _logs.insert(_logs.end(), c.logs.begin(), c.logs.end());
  return true;
}

void dump_tables::nodes_into(std::vector<dump_node>& out) const {
  for (std::size_t id = 0; id < _nodes.size(); ++id)
    if (_live[id]) out.push_back(_nodes[id]);
}

void dump_tables::links_into(std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const {
  // Undoes key(): the link (2, 5) is kept as 0x200000005, whose high half gives 2 and low half 5.
  for (const std::uint64_t k : _links)
    out.emplace_back(static_cast<std::uint32_t>(k >> 32), static_cast<std::uint32_t>(k));
}

}  // namespace tulk::vovoro_PRIV
