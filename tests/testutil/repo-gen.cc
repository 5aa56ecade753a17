/*
 * Builds a history by drawing random changes, applying them to a tracked model and encoding the
 * same changes as deltas. next() picks a kind by weight and calls its gen_ method, which edits the
 * model through the add_ and rm_ helpers. Nodes, links and properties each live in a hash map for
 * lookup and in a list for random picks, and the map entry holds the list position. Picks use the
 * lists, so hash order cannot affect a history. All draws share _rnd, so an added or reordered
 * draw changes what a seed produces from there on.
 */
#include "testutil/repo-gen.hh"

#include <algorithm>
#include <array>
#include <set>
#include <sstream>
#include <stdexcept>

#include "corelib/archive.hh"
#include "corelib/delta-norm.hh"
#include "corelib/encode.hh"
#include "corelib/packed-ids.hh"

namespace tulk_test {

namespace {

// Stands in for an entry position in a patch's props to mark a log line; real positions count from
// 1.
constexpr std::uint32_t LOG_POSITION = 0xffffffff;

const char* const users[] = {"ann", "bob", "cy", "dee", "........."};
const char* const keys[] = {"root", "state", "error", "name", "note"};

// Removes in constant time by moving the last element into the gap, so order is not kept.
// fix_moved must store the moved element's new position in its map entry. With 5, 7, 9 and pos 0
// the list becomes 9, 7 and fix_moved gets (9, 0). Removing the last element moves nothing.
template <class V>
void swap_remove(std::vector<V>& list, std::size_t pos, auto&& fix_moved) {
  if (pos + 1 != list.size()) {
    list[pos] = std::move(list.back());
    fix_moved(list[pos], pos);
  }
  list.pop_back();
}

}  // namespace

repo_generator::repo_generator(std::uint64_t seed, const options& opts) : _rnd(seed), _opts(opts) {}

// ---------------------------------------------------------------- tracked model

std::uint32_t repo_generator::add_node(const tulk::node_attr& a) {
  const std::uint32_t id = _nid_next++;
  // The size before the push is the index the id is about to get.
  _nodes.emplace(id, gnode{a, 0, 0, _live.size()});
  _live.push_back(id);
  return id;
}

void repo_generator::add_link(std::uint32_t a, std::uint32_t b, tulk::misc_attr misc) {
  // link_key puts the larger id first, so a link given in either direction counts as the same one
  // and a second copy throws.
  const std::uint64_t k = link_key(a, b);
  if (!_links.emplace(k, glink{misc, _link_list.size()}).second) throw std::logic_error("generator: duplicate link");
  _link_list.push_back(k);
  ++_nodes.at(a).nlinks;
  ++_nodes.at(b).nlinks;
}

void repo_generator::add_prop(std::uint32_t node, const std::string& key, const std::string& value) {
  prop_key k{node, key};
  if (!_props.emplace(k, gprop{value, _prop_list.size()}).second) throw std::logic_error("generator: duplicate prop");
  _prop_list.push_back(std::move(k));
  ++_nodes.at(node).nprops;
}

// k must exist and must not refer into _prop_list: swap_remove overwrites that slot, and k is
// still read afterwards.
void repo_generator::rm_prop(const prop_key& k) {
  auto it = _props.find(k);
  swap_remove(_prop_list, it->second.pos, [&](const prop_key& moved, std::size_t p) { _props.at(moved).pos = p; });
  --_nodes.at(k.first).nprops;
  _props.erase(it);
}

void repo_generator::rm_link(std::uint32_t a, std::uint32_t b) {
  // The link must exist, as the iterator is used unchecked. The entry is erased last because its
  // position is needed to fix the list.
  auto it = _links.find(link_key(a, b));
  swap_remove(_link_list, it->second.pos, [&](std::uint64_t moved, std::size_t p) { _links.at(moved).pos = p; });
  _links.erase(it);
  --_nodes.at(a).nlinks;
  --_nodes.at(b).nlinks;
}

void repo_generator::rm_node(std::uint32_t id) {
  auto it = _nodes.find(id);
  // Links and properties must go first, or they would name a node that is no longer there.
  if (it->second.nlinks || it->second.nprops) throw std::logic_error("generator: node still referred to");
  swap_remove(_live, it->second.pos, [&](std::uint32_t moved, std::size_t p) { _nodes.at(moved).pos = p; });
  _nodes.erase(it);
}

tracked_model repo_generator::tracked() const {
  tracked_model t;
  t.last_nid = _last_nid;
  // The third field packs both counts: links in the low 16 bits, properties above them. Three
  // links and two properties give 0x20003.
  for (const auto& [id, n] : _nodes) t.nodes.emplace_back(id, n.attr, n.nlinks + 0x10000 * n.nprops);
  std::sort(t.nodes.begin(), t.nodes.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  for (const auto& [k, l] : _links)
    t.links.emplace_back(tulk::link_id{static_cast<std::uint32_t>(k >> 32), static_cast<std::uint32_t>(k)}, l.misc);
  std::sort(t.links.begin(), t.links.end());
  for (const auto& [k, p] : _props) t.props.emplace_back(k.first, k.second, p.value);
  std::sort(t.props.begin(), t.props.end());
  t.logs = _logs;
  return t;
}

// ---------------------------------------------------------------- random parts

tulk::node_attr repo_generator::new_attr() {
  // The cursor outlives the commit, so successive nodes mostly lie close together: each coordinate
  // moves by -2048 to 2048. An occasional jump sets all three anew within -2^23 to 2^23 - 1.
  for (auto& c : _cursor) c += static_cast<std::int32_t>(_rnd.below(4097)) - 2048;
  if (_rnd.chance(3))
    for (auto& c : _cursor) c = static_cast<std::int32_t>(_rnd.below(1u << 24)) - (1 << 23);
  // Fills bits 0 to 4 and bits 5 to 15 by separate draws.
  tulk::misc_attr misc = _rnd.below(32) | _rnd.below(0x800) << 5;
  if (_rnd.chance(10)) misc |= tulk::misc_examined;
  return tulk::node_attr(_cursor, misc);
}

// Retries until the node lacks the key. The numbered forms leave thousands of choices, so the loop
// does not run dry on ordinary nodes. Only keys already in the tracked model are seen, so a caller
// that collects several must compare them itself.
std::string repo_generator::new_key(std::uint32_t node) {
  for (;;) {
    std::string k = keys[_rnd.below(5)];
    if (_rnd.chance(50)) k += std::to_string(_rnd.below(1000));
    if (!_props.count({node, k})) return k;
  }
}

// Covers the awkward cases: an empty value, one that itself contains an equals sign, and one with
// non-ASCII text. Keys contain no equals sign, so the first one in a property ends the key.
std::string repo_generator::new_value() {
  switch (_rnd.below(4)) {
    case 0: return {};
    case 1: return "v" + std::to_string(_rnd.below(100000));
    case 2: return "a=b c";
    default: return "\xc3\xa9t\xc3\xa9 " + std::to_string(_rnd.below(100));
  }
}

// Needs at least one live node.
std::uint32_t repo_generator::random_node() { return _live[_rnd.below(static_cast<std::uint32_t>(_live.size()))]; }

// Draws up to max times and drops repeats, so the result may be shorter or empty. It returns
// copies, which stay valid while the caller passes them to rm_prop. The order is by node, then by
// compare_prop_keys.
std::vector<repo_generator::prop_key> repo_generator::random_removable_props(std::size_t max) {
  std::vector<prop_key> v;
  if (_prop_list.empty()) return v;
  for (std::size_t n = _rnd.below(static_cast<std::uint32_t>(max) + 1); n; --n) {
    const prop_key& k = _prop_list[_rnd.below(static_cast<std::uint32_t>(_prop_list.size()))];
    if (std::find(v.begin(), v.end(), k) == v.end()) v.push_back(k);
  }
  std::sort(v.begin(), v.end(), [](const prop_key& a, const prop_key& b) {
    return a.first != b.first ? a.first < b.first : tulk::compare_prop_keys(a.second, b.second) < 0;
  });
  return v;
}

// ---------------------------------------------------------------- kinds

template <class K>
std::string repo_generator::make(tulk::delta<K>& d) {
  std::stringbuf sb;
  tulk::delta_traits<K>::save(d, sb);
  return std::move(sb).str();
}

bool repo_generator::gen_add_edge(std::string& out) {
  // The delta lists one chain from end to end, with an empty attribute entry where an existing
  // node is named by left or right. Starting at node 7 with two inner nodes, a new end and 20 as
  // the next id, the list is empty, 20, 21, 22 and the links are 20-7, 21-20 and 22-21.
  tulk::delta<tulk::add_edge_> d;
  const std::size_t inner = _rnd.below(static_cast<std::uint32_t>(2 * _opts.mean_chain) + 1);
  std::uint32_t prev = 0, start = 0;
  // Ids from here on belong to this commit, which is how an end on one of its own nodes is
  // recognised below.
  const std::uint32_t first_new = _nid_next;
  if (!_live.empty() && _rnd.chance(60)) {
    prev = start = random_node();
    d.left = {prev, 0};
    d.nodes.emplace_back();
  } else {
    d.nodes.push_back(new_attr());
    prev = add_node(d.nodes.back());
  }
  for (std::size_t i = 0; i < inner; ++i) {
    d.nodes.push_back(new_attr());
    const std::uint32_t id = add_node(d.nodes.back());
    add_link(id, prev, d.nodes.back().misc);
    prev = id;
  }
  // 0 means no existing end was chosen; node ids start at 1.
  std::uint32_t end = 0;
  if (!_live.empty() && _rnd.chance(30)) {
    end = random_node();
    // Rules out a link from a node to itself and a second copy of a link, which add_link would
    // reject.
    if (end == prev || _links.count(link_key(end, prev))) end = 0;
    // Nor may a live one come back to the node it starts from.
    if (!_opts.ends_on_own_nodes && (end >= first_new || end == start)) end = 0;
  }
  if (end) {
    d.right = {end, 0};
    d.nodes.emplace_back();
    // A link takes the misc of the new node added with it; here no node is added, so it gets 0.
    add_link(end, prev, 0);
  } else {
    d.nodes.push_back(new_attr());
    add_link(add_node(d.nodes.back()), prev, d.nodes.back().misc);
  }
  out = make(d);
  return true;
}

bool repo_generator::gen_add_prop(std::string& out) {
  tulk::delta<tulk::add_prop_> d;
  std::uint32_t node;
  if (!_live.empty() && _rnd.chance(70)) {
    node = random_node();
    d.link = {node, 0};
  } else {
    d.node = new_attr();
    node = add_node(d.node);
  }
  const std::string key = new_key(node), value = new_value();
  // An empty value may be written with or without the equals sign; the tracked model holds the
  // same for both.
  d.prop = value.empty() && _rnd.chance(50) ? key : key + "=" + value;
  add_prop(node, key, value);
  out = make(d);
  return true;
}

bool repo_generator::gen_chg_prop(std::string& out) {
  if (_prop_list.empty()) return false;
  // Copied because the key is needed for both the delta and the map lookup. Only the value
  // changes, so list position and counts stay.
  const prop_key k = _prop_list[_rnd.below(static_cast<std::uint32_t>(_prop_list.size()))];
  const std::string value = new_value();
  tulk::delta<tulk::chg_prop_> d{k.first, value.empty() && _rnd.chance(50) ? k.second : k.second + "=" + value};
  _props.at(k).value = value;
  out = make(d);
  return true;
}

bool repo_generator::gen_add_patch(std::string& out) {
  tulk::delta<tulk::add_patch_> d;
  const std::size_t n = 1 + _rnd.below(static_cast<std::uint32_t>(2 * _opts.mean_chain) + 1);
  std::vector<std::uint32_t> ids;  // node of each entry
  std::vector<bool> existing;
  for (std::size_t i = 0; i < n; ++i) {
    // Parents are positions counted from 1, with 0 for none, and always name an earlier entry. For
    // i = 3 the draw gives 1 to 3, so ids[parent - 1] is already filled.
    std::uint32_t parent = i == 0 || _rnd.chance(10) ? 0 : 1 + _rnd.below(static_cast<std::uint32_t>(i));
    std::uint32_t id = 0;
    if (!_live.empty() && _rnd.chance(10)) {
      // An existing node, attached only below a new one, so its link is new.
      id = random_node();
      // A node already in this patch, old or just made, is not used twice; the entry becomes a new
      // node instead.
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) id = 0;
      // Two existing nodes may be linked already, so this entry starts a tree of its own.
      if (id && parent && existing[parent - 1]) parent = 0;
    }
    if (id) {
      d.nodes.emplace_back(tulk::node_attr{}, parent);
      // The node entry is only a placeholder; this pair ties its position to the existing id.
      d.links.emplace_back(static_cast<std::uint32_t>(i + 1), tulk::link_id{id, 0});
      existing.push_back(true);
      if (parent) add_link(id, ids[parent - 1], 0);
    } else {
      d.nodes.emplace_back(new_attr(), parent);
      id = add_node(d.nodes.back().first);
      existing.push_back(false);
      if (parent) add_link(id, ids[parent - 1], d.nodes.back().first.misc);
    }
    ids.push_back(id);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!_rnd.chance(20)) continue;
    std::vector<std::string> ks;
    for (std::size_t k = 1 + _rnd.below(2); k; --k) {
      std::string key = new_key(ids[i]);
      // new_key cannot see keys picked in this loop, as they reach the model only after sorting.
      if (std::find(ks.begin(), ks.end(), key) == ks.end()) ks.push_back(std::move(key));
    }
    std::sort(ks.begin(), ks.end(), [](const std::string& a, const std::string& b) { return tulk::compare_prop_keys(a, b) < 0; });
    for (const std::string& key : ks) {
      const std::string value = new_value();
      d.props.emplace_back(static_cast<std::uint32_t>(i + 1), value.empty() ? key : key + "=" + value);
      add_prop(ids[i], key, value);
    }
  }
  // Logs come last, so positions in props never decrease: LOG_POSITION is the largest 32-bit
  // value.
  for (std::size_t k = _rnd.chance(20) ? 1 + _rnd.below(2) : 0; k; --k) {
    std::string log = "log " + std::to_string(_rnd.below(100000));
    d.props.emplace_back(LOG_POSITION, log);
    _logs.push_back(std::move(log));
  }
  out = make(d);
  return true;
}

bool repo_generator::gen_del_patch(std::string& out) {
  tulk::delta<tulk::del_patch_> d;
  // Properties go first, so a node that loses its last one here can be removed by a chain below.
  for (const prop_key& k : random_removable_props(2)) {
    d.props.emplace_back(k.first, k.second);
    rm_prop(k);
  }
  const auto removable = [&](std::uint32_t id) {
    const gnode& g = _nodes.at(id);
    return g.nlinks == 0 && g.nprops == 0;
  };
  // Up to three chains; a 0 may follow only a chain that ends inside.
  bool ends_inside = false;
  for (std::size_t c = 1 + _rnd.below(3); c && !_link_list.empty(); --c) {
    // Separates this chain from one whose last node was kept. If that node was removed, its
    // doubled id already ends the chain.
    if (ends_inside) d.nodes.push_back(0);
    const std::uint64_t k = _link_list[_rnd.below(static_cast<std::uint32_t>(_link_list.size()))];
    std::uint32_t a = static_cast<std::uint32_t>(k >> 32), b = static_cast<std::uint32_t>(k);
    if (_rnd.chance(50)) std::swap(a, b);
    // The link must go before removable() is asked, since it counts towards both ends.
    rm_link(a, b);
    if (removable(a) && _rnd.chance(70)) {
      // A doubled id at either end means the node goes too, a single one that only the link does.
      // For link 9-4, removing both nodes gives 9, 9, 4, 4; keeping both gives 9, 4.
      d.nodes.insert(d.nodes.end(), {a, a, b});
      rm_node(a);
    } else {
      d.nodes.insert(d.nodes.end(), {a, b});
    }
    ends_inside = true;
    if (removable(b) && _rnd.chance(70)) {
      d.nodes.push_back(b);
      rm_node(b);
      ends_inside = false;
    }
  }
  // A lone node without properties may go on its own, as the last chain.
  if (ends_inside && !_live.empty()) {
    const std::uint32_t lone = random_node();
    if (removable(lone)) {
      d.nodes.insert(d.nodes.end(), {0, lone});
      rm_node(lone);
    }
  }
  if (d.props.empty() && d.nodes.empty()) return false;  // nothing was changed
  out = make(d);
  return true;
}

bool repo_generator::gen_proofread(std::string& out) {
  if (_live.empty()) return false;
  tulk::delta<tulk::proofread_> d;
  for (std::size_t tries = 2 + _rnd.below(8); tries; --tries) {
    const std::uint32_t id = random_node();
    gnode& g = _nodes.at(id);
    // Also skips an id drawn twice, since the first draw set the flag. The list therefore has no
    // repeats, though it may be shorter than the number of tries.
    if (g.attr.examined()) continue;
    g.attr.misc |= tulk::misc_examined;
    d.nodes.push_back(id);
  }
  if (d.nodes.empty()) return false;
  out = make(d);
  return true;
}

bool repo_generator::gen_reset(std::string& out, bool old_form) {
  if (_live.empty()) return false;
  std::vector<std::uint32_t> ids;
  for (std::size_t tries = 2 + _rnd.below(8); tries; --tries) {
    const std::uint32_t id = random_node();
    gnode& g = _nodes.at(id);
    // Clearing the flag makes a repeated draw fail this test, so ids holds no duplicates.
    if (!g.attr.examined()) continue;
    g.attr.misc &= ~tulk::misc_examined;
    ids.push_back(id);
  }
  std::vector<std::pair<tulk::node_id, std::string>> props;
  // Properties may be removed even if no flag was cleared, so the check below gives up only when
  // both lists are empty.
  for (const prop_key& k : random_removable_props(2)) {
    props.emplace_back(k.first, k.second);
    rm_prop(k);
  }
  if (ids.empty() && props.empty()) return false;
  // Both forms carry the same change; only the storage of the ids differs, plain here and packed
  // in the other.
  if (old_form) {
    tulk::delta<tulk::reset_proofread_0_> d{{ids.begin(), ids.end()}, std::move(props)};
    out = make(d);
  } else {
    tulk::delta<tulk::reset_proofread_> d{tulk::pack_ascending_ids(ids), std::move(props)};
    out = make(d);
  }
  return true;
}

generated_commit repo_generator::next() {
  // Kinds by weight: edges and patches build, the rest edits and removes.
  static constexpr std::array<unsigned, 8> weight = {30, 10, 8, 12, 15, 12, 6, 7};
  _nid_next = _last_nid + 1;
  generated_commit c;
  // The first node this commit creates, if there is one, gets this id.
  c.info.nid0 = _nid_next;
  for (;;) {
    // The weights add up to 100, so k stays within the table. A draw of 45 loses 30 and then 10,
    // and the remaining 5 is below 8, which selects k = 2, a property change.
    unsigned r = _rnd.below(100);
    std::size_t k = 0;
    while (r >= weight[k]) r -= weight[k++];
    // A disabled kind is drawn again, which shares its weight among the others in proportion.
    if ((k == 6 && !_opts.old_reset) || (k == 7 && !_opts.current_reset)) continue;
    bool made = false;
    switch (k) {
      case 0: made = gen_add_edge(c.delta); break;
      case 1: made = gen_add_prop(c.delta); break;
      case 2: made = gen_chg_prop(c.delta); break;
      case 3: made = gen_add_patch(c.delta); break;
      case 4: made = gen_del_patch(c.delta); break;
      case 5: made = gen_proofread(c.delta); break;
      default: made = gen_reset(c.delta, k == 6); break;
    }
    // A generator that returns false has left the model and c.delta untouched, so another draw can
    // follow. On an empty model the edge, property and patch additions still succeed, so the loop
    // can finish.
    if (!made) continue;
    // The switch cases must stay in the order of the kind numbers, as the type is computed from k.
    c.info.type = static_cast<tulk::delta_type>(1025 + k);
    ++_kinds[k];
    break;
  }
  c.info.id = _next_id++;
  c.info.who = users[_rnd.below(5)];
  // The step is at least 1, so times strictly increase.
  c.info.when = _when += 1 + _rnd.below(60000);
  // Counts ids handed out, not nodes alive, so the id of a removed node is never used again.
  _last_nid = _nid_next - 1;
  return c;
}

// ---------------------------------------------------------------- archives

void store_commit(const tulk::archive& a, std::uint64_t entry, const tulk::commit_info& info, std::string_view delta) {
  std::array<char, 32> buf;
  std::stringbuf header;
  info.save(header);
  tulk::archive::writer w(a, tulk::to_string_lex(buf, entry));
  // Header and delta go into one entry back to back, with no separator between them.
  w.write(header.view());
  w.write(delta);
  // Throwing here keeps a test from going on with an incomplete archive.
  if (!w.flush()) throw std::runtime_error("store_commit: flush failed");
}

repo_generator write_generated_repo(const std::filesystem::path& path, std::uint64_t seed, std::size_t n,
                                    const repo_generator::options& opts) {
  repo_generator gen(seed, opts);
  tulk::archive a(path.c_str(), false);
  a.begin_buffered(2);
  for (std::size_t i = 0; i < n; ++i) {
    // Each commit is stored before the next is made, so memory holds one delta at a time. Entries
    // run from 0 to n - 1, since the generator is new.
    const generated_commit c = gen.next();
    store_commit(a, c.info, c.delta);
  }
  a.end_buffered();
  return gen;
}

}  // namespace tulk_test
