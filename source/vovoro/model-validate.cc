// The checks each delta kind must pass before it becomes part of a
// repository, staged through the model's staging operations. The server's
// checks are its own: they trust no normalisation by the client and
// normalise nothing. Live commits are held to a few more rules than stored
// ones (control characters in texts, loops, patch links that cannot be
// added); stored commits replay as they were once admitted, so existing
// repositories keep loading.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/delta-norm.hh"
#include "corelib/packed-ids.hh"
#include "corelib/print.hh"
#include "vovoro/model-priv.hh"
#include "vovoro/model-upgrade.hh"

namespace {

using PRIV = vovoro_model::PRIV;
using tulk::link_id;
using tulk::node_id;

constexpr std::uint32_t LOG_POSITION = 0xffffffff;

// The first id larger than the second, or both 0.
bool normal(link_id l) { return l.node > l.node2 || (l.node == 0 && l.node2 == 0); }

bool new_node_attr_ok(const tulk::node_attr& a) { return a.misc <= tulk::misc_new_node_mask; }

// Key before the first '=', value after it (empty without '=').
std::pair<std::string_view, std::string_view> split(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return {text, {}};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// The debug line of a refusal; false.
bool refuse(const char* why) {
  tulk::print(why);
  return false;
}

// "@" and the number, for ids that may lie beyond 32 bits.
std::string nid_text(std::uint64_t id) { return "@" + std::to_string(id); }

// The debug lines of the property removals; null for silent refusals.
struct removal_lines {
  const char* zero_id;
  const char* order;
  const char* order2;
  const char* text;
  const char* failed;
};

bool fail_with(const removal_lines* lines, const char* removal_lines::*which) {
  return lines ? refuse(lines->*which) : false;
}

// Properties sorted by node id and then key, each text naming a key.
template <class Props>
bool remove_props(vovoro_model& m, const Props& props, const removal_lines* lines) {
  for (std::size_t k = 0; k < props.size(); ++k) {
    const auto& [node, text] = props[k];
    if (k == 0 && node == 0) return fail_with(lines, &removal_lines::zero_id);
    if (k > 0) {
      const auto& [prev, prev_text] = props[k - 1];
      if (node < prev) return fail_with(lines, &removal_lines::order);
      if (node == prev && tulk::compare_prop_keys(prev_text, text) >= 0) return fail_with(lines, &removal_lines::order2);
    }
    if (!is_key_val_valid(text)) return fail_with(lines, &removal_lines::text);
    if (!PRIV::do_rm_prop(m, {node, text})) return fail_with(lines, &removal_lines::failed);
    PRIV::do_add_line(m, node, node);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- entries

void PRIV::follow_nid0(vovoro_model& m, const tulk::commit_info& info) {
  const std::uint64_t expected = std::uint64_t{m._last_nid} + 1;
  if (info.nid0 < expected) tulk::report("commit file wrong nid0: ", info.nid0, ":", nid_text(expected));
  if (info.nid0 > expected) {
    tulk::print(1, "commit file wrong nid0: ", info.nid0, "<-", nid_text(expected));
    m._last_nid = info.nid0 - 1;
  }
}

void PRIV::do_prepare1(vovoro_model& m, const tulk::commit_info& info, std::streambuf& sb) {
  follow_nid0(m, info);
  m._priv->_live = false;
  tulk::delta_variant::do_select(info.type, [&](auto tag) {
    using T = decltype(tag);
    tulk::delta<T>& d = std::get<tulk::delta<T>>(m._priv->_stored_deltas);
    if (!tulk::delta_traits<T>::load(d, sb)) throw std::runtime_error("failed to load delta");
    if (!do_prepare(m, std::move(d))) throw std::runtime_error("failed to prepare");
  });
}

void PRIV::do_prepare_decoded(vovoro_model& m, const tulk::commit_info& info,
                              tulk::vovoro_PRIV::stored_deltas& deltas) {
  follow_nid0(m, info);
  m._priv->_live = false;
  tulk::delta_variant::do_select(info.type, [&](auto tag) {
    using T = decltype(tag);
    if (!do_prepare(m, std::move(std::get<tulk::delta<T>>(deltas))))
      throw std::runtime_error("failed to prepare");
  });
}

bool PRIV::do_prepare2(vovoro_model& m, tulk::delta_type kind, std::streambuf& sb,
                       std::unique_lock<std::mutex>& lck) {
  return tulk::delta_variant::do_select(kind, [&](auto tag) {
    using T = decltype(tag);
    tulk::delta<T> d;
    if (!tulk::delta_traits<T>::load(d, sb)) throw std::runtime_error("failed to load delta");
    // Exactly one delta: bytes behind it would be stored and sent with the
    // commit and break the record streams of the clients that load it.
    if (sb.sgetc() != std::char_traits<char>::eof()) throw std::runtime_error("failed to load delta");
    lck.lock();
    m._priv->_live = true;
    // A commit must be able to name its first new node.
    if (m._last_nid == UINT32_MAX) return false;
    return do_prepare(m, std::move(d));
  });
}

// ---------------------------------------------------------------- rules

bool PRIV::do_prepare(vovoro_model& m, tulk::delta<tulk::add_edge_>&& d) {
  const std::size_t n = d.nodes.size();
  do_start(m, n, n + 3, 0);
  if (n < 2 || !normal(d.left) || !normal(d.right)) return false;
  // The right end must be a node from before this commit, and not the one
  // the path starts from: ending on one of its own new nodes or on its
  // start makes a loop that the clients' graph models refuse, so one such
  // commit would leave the repository unloadable for them. Stored commits
  // keep their old rule so existing repositories load.
  const std::uint64_t first_new = m._nid_next;
  if (m._priv->_live && d.right.node != 0 && (d.right.node >= first_new || d.right.node == d.left.node))
    return false;
  node_id prev;
  if (d.left.node != 0) {
    if (d.left.node2 != 0 || !tulk::is_empty_entry(d.nodes.front()) || !live(m, d.left.node)) return false;
    prev = d.left.node;
  } else {
    if (!new_node_attr_ok(d.nodes.front())) return false;
    if (!(prev = do_add_node(m, d.nodes.front()))) return false;
  }
  if (m._priv->_direct && !m._priv->_keep_lines) {
    if (!do_add_chain_direct(m, prev, std::span(d.nodes).subspan(1, n - 2))) return false;
  } else {
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const tulk::node_attr& a = d.nodes[i];
      if (!new_node_attr_ok(a)) return false;
      const node_id id = do_add_node(m, a);
      if (!id || !do_add_link(m, {id, prev}, a.misc)) return false;
      do_add_line(m, id, prev);
      prev = id;
    }
  }
  node_id end;
  link_id last;
  tulk::misc_attr bits = 0;
  if (d.right.node != 0) {
    if (d.right.node2 != 0 || !tulk::is_empty_entry(d.nodes.back()) || !live(m, d.right.node)) return false;
    end = d.right.node;
    last = {std::max(end, prev), std::min(end, prev)};
  } else {
    if (!new_node_attr_ok(d.nodes.back())) return false;
    if (!(end = do_add_node(m, d.nodes.back()))) return false;
    last = {end, prev};
    bits = d.nodes.back().misc;
  }
  if (!do_add_link(m, last, bits)) return false;
  do_add_line(m, end, prev);
  return true;
}

bool PRIV::do_prepare(vovoro_model& m, tulk::delta<tulk::add_prop_>&& d) {
  do_start(m, 1, 2, 1);
  if (!normal(d.link)) return false;
  if (m._priv->_live && !is_printable_text(d.prop)) return false;
  node_id node;
  if (d.link.node != 0) {
    if (d.link.node2 != 0 || !tulk::is_empty_entry(d.node) || !live(m, d.link.node)) return false;
    node = d.link.node;
  } else {
    if (!new_node_attr_ok(d.node)) return false;
    if (!(node = do_add_node(m, d.node))) return false;
  }
  do_add_line(m, node, node);
  const auto [key, value] = split(d.prop);
  if (key.empty()) return false;
  return do_add_prop(m, {node, std::string(key)}, value);
}

bool PRIV::do_prepare(vovoro_model& m, tulk::delta<tulk::chg_prop_>&& d) {
  do_start(m, 0, 0, 0);
  if (d.node == 0 || !live(m, d.node)) return false;
  if (m._priv->_live && !is_printable_text(d.prop)) return false;
  do_add_line(m, d.node, d.node);
  const auto [key, value] = split(d.prop);
  if (key.empty()) return false;
  return do_chg_prop(m, {d.node, std::string(key)}, value);
}

bool PRIV::do_prepare(vovoro_model& m, tulk::delta<tulk::add_patch_>&& d) {
  const std::size_t n = d.nodes.size();
  do_start(m, n, std::max<std::size_t>(n + 2 * d.links.size(), 1) - 1, d.props.size());
  if (n == 0) return refuse("no nodes");
  // Link entries stand for nodes from before this commit: the clients'
  // graph models build a patch's own nodes only after reading all of its
  // entries, so they refuse an entry that names one of them.
  const std::uint64_t first_new = m._nid_next;
  std::size_t li = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto& [attr, parent] = d.nodes[i];
    if (parent > i) return refuse("wrong par order");
    node_id id;
    if (li < d.links.size() && d.links[li].first <= i) return refuse("wrong link order");
    if (li < d.links.size() && d.links[li].first == i + 1) {
      // The entry stands for an existing node.
      const link_id l = d.links[li].second;
      if (l.node == 0) return refuse("no link");
      if (!normal(l)) return refuse("invalid link");
      if (l.node2 != 0) return refuse("no impl");
      if (attr.ipos[0] != 0 || attr.ipos[1] != 0 || attr.ipos[2] != 0) return refuse("unused pos");
      if (!live(m, l.node) || (m._priv->_live && l.node >= first_new)) return refuse("invalid node");
      if (attr.misc != 0) return refuse("unused attr");
      ++li;
      id = l.node;
    } else {
      if (!new_node_attr_ok(attr)) return refuse("unused attr");
      if (parent != 0 && m._priv->_direct && !m._priv->_keep_lines) {
        const node_id up = d.nodes[parent - 1].second;
        bool linked = false;
        if (!(id = do_add_linked_node_direct(m, attr, up, linked))) return refuse("failed to add node");
        if (!linked) tulk::print("add link2: ", id, " ", up);
        parent = id;
        continue;
      }
      if (!(id = do_add_node(m, attr))) return refuse("failed to add node");
    }
    if (parent != 0) {
      const node_id up = d.nodes[parent - 1].second;
      if (!do_add_link(m, {std::max(id, up), std::min(id, up)}, attr.misc)) {
        tulk::print("add link2: ", id, " ", up);
        // A commit reported accepted must hold every link it names.
        if (m._priv->_live) return false;
      }
      do_add_line(m, id, up);
    }
    parent = id;
  }
  if (li != d.links.size()) return refuse("unused links");

  std::size_t j = 0;
  for (; j < d.props.size(); ++j) {
    const auto& [pos, text] = d.props[j];
    if (j > 0) {
      const auto& [prev_pos, prev_text] = d.props[j - 1];
      if (pos < prev_pos) return refuse("wrong prop order");
      if (pos == prev_pos && tulk::compare_prop_keys(prev_text, text) >= 0) return refuse("wrong prop order 2");
    }
    if (pos == LOG_POSITION) break;
    if (pos == 0 || pos > n) return refuse("wrong id");
    if (!is_key_val_valid(text) || (m._priv->_live && !is_printable_text(text))) return refuse("invalid prop");
    const auto [key, value] = split(text);
    if (!do_add_prop(m, {d.nodes[pos - 1].second, std::string(key)}, value)) return refuse("failed to add prop");
  }
  for (; j < d.props.size(); ++j) {
    const auto& [pos, text] = d.props[j];
    if (pos != LOG_POSITION) return refuse("invalid placeholder id");
    if (!is_key_val_valid(text) || (m._priv->_live && !is_printable_text(text))) return refuse("invalid log");
    if (!do_add_log(m, text)) return refuse("failed to add log");
  }
  return true;
}

bool PRIV::do_prepare(vovoro_model& m, tulk::delta<tulk::del_patch_>&& d) {
  do_start(m, 0, 0, 0);
  if (!remove_props(m, d.props, nullptr)) return false;

  const auto rm_node = [&](node_id id) {
    if (!do_rm_node(m, id)) return false;
    do_add_line(m, id, id);
    return true;
  };
  const auto rm_link = [&](node_id last, node_id x) {
    if (!do_rm_link(m, {std::max(last, x), std::min(last, x)})) return false;
    do_add_line(m, x, last);
    return true;
  };
  // Chains of node ids: neighbours name a link, 0 ends a chain, a node
  // written twice is removed itself (at the end of a chain) or with its
  // chain (at the start).
  enum { between, start, in_chain } state = between;
  node_id last = 0;
  bool doubled_start = false, doubled_end = true;
  for (const node_id x : d.nodes) {
    switch (state) {
      case between:
        if (x == 0) return false;
        last = x;
        doubled_start = doubled_end = false;
        state = start;
        break;
      case start:
        if (x == 0) {
          if (doubled_start || !rm_node(last)) return false;
          state = between;
        } else if (x == last) {
          if (doubled_start) return false;
          doubled_start = true;
        } else {
          if (!rm_link(last, x)) return false;
          if (doubled_start && !do_rm_node(m, last)) return false;
          last = x;
          state = in_chain;
        }
        break;
      case in_chain:
        if (x == 0) {
          state = between;
        } else if (x == last) {
          if (!rm_node(last)) return false;
          doubled_end = true;
          state = between;
        } else {
          if (!rm_link(last, x) || !do_rm_node(m, last)) return false;
          last = x;
        }
        break;
    }
  }
  switch (state) {
    case between: return doubled_end;
    case start: return !doubled_start && rm_node(last);
    case in_chain: return true;
  }
  return false;
}

bool PRIV::do_prepare(vovoro_model& m, tulk::delta<tulk::proofread_>&& d) {
  do_start(m, 0, 0, 0);
  for (const node_id id : d.nodes) {
    if (id == 0) return false;
    auto* node = live(m, id);
    if (!node || node->second.attr.examined()) return false;
    tulk::node_attr a = node->second.attr;
    a.misc |= tulk::misc_examined;
    if (!do_chg_node(m, id, a)) return false;
    do_add_line(m, id, id);
  }
  return true;
}

bool PRIV::do_prepare(vovoro_model& m, tulk::delta<tulk::reset_proofread_>&& d) {
  do_start(m, 0, 0, 0);
  static constexpr removal_lines lines{"zero id", "wrong order", "wrong order 2", "invalid keyval", "failed to del prop"};
  if (!remove_props(m, d.props, &lines)) return false;
  tulk::AscendingSequenceDecoder<std::uint32_t> ids(d.nodes);
  for (auto it = ids.next(); !it.end; it = ids.next()) {
    const node_id id = it.value;
    if (id == 0) return refuse("zero id");
    auto* node = live(m, id);
    if (!node) return refuse("no such node");
    if (!node->second.attr.examined()) return refuse("noop");
    tulk::node_attr a = node->second.attr;
    a.misc &= ~tulk::misc_examined;
    if (!do_chg_node(m, id, a)) return refuse("failed to change node");
    do_add_line(m, id, id);
  }
  // A list cut short would clear fewer marks than the client meant.
  if (ids.failed() && m._priv->_live) return refuse("malformed id list");
  return true;
}

bool PRIV::do_prepare(vovoro_model& m, tulk::delta<tulk::reset_proofread_0_>&& d) {
  return do_prepare(m, model_upgrade<tulk::reset_proofread_0_>::to_current(std::move(d)));
}
