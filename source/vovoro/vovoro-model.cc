// The model's tables, the staging of one commit, apply and discard, and
// loading by replay.
#include "vovoro/vovoro-model.hh"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <span>
#include <streambuf>
#include <stdexcept>

#include "corelib/delta-norm.hh"
#include "corelib/encode.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "corelib/streambuf.hh"
#include "vovoro/model-priv.hh"
#include "vovoro/model-stored-decode.hh"

namespace {

using PRIV = vovoro_model::PRIV;

// Stream names in error messages: printable bytes as they are, others as
// \xNN.
std::string shown(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A node's counts of links (low 16 bits) and properties (high 16 bits):
// false where one would leave its field, rather than carry over.
bool add_ref(std::uint32_t& nref, std::uint32_t amount) {
  TULK_INVARIANT(amount == 1 || amount == 0x10000);
  const std::uint32_t field = amount == 1 ? (nref & 0xffff) : (nref >> 16);
  if (field == 0xffff) return false;
  nref += amount;
  return true;
}

void drop_ref(std::uint32_t& nref, std::uint32_t amount) {
  TULK_INVARIANT(nref >= amount);
  nref -= amount;
}

// The counts of a live node, changed in place while loading.
std::uint32_t& live_nref(vovoro_model::node_table::value_type* node) {
  TULK_INVARIANT(node);
  return node->second.nref;
}

// Asks for the table entries of the existing nodes a decoded stored delta
// names before it is checked: their cache misses then overlap instead of
// coming one after the other. At most the first few of a long list.
void prefetch_named(const vovoro_model& m, tulk::delta_type type, const tulk::vovoro_PRIV::stored_deltas& d) {
  constexpr std::size_t most = 16;
  const auto node = [&](std::uint32_t id) { m.nodes().prefetch(id); };
  const auto with_links = [&](std::uint32_t id) {
    node(id);
    m.links().prefetch(id);
  };
  const auto with_props = [&](std::uint32_t id) {
    node(id);
    m.props().prefetch(id);
  };
  const auto each = [&](const auto& list, auto proj, auto f) {
    const std::size_t n = std::min(list.size(), most);
    for (std::size_t i = 0; i < n; ++i) f(proj(list[i]));
  };
  const auto id_of = [](const auto& v) { return static_cast<std::uint32_t>(v); };
  const auto first_of = [](const auto& v) { return static_cast<std::uint32_t>(v.first); };
  switch (type) {
    case tulk::delta_type::add_edge_: {
      const auto& e = std::get<tulk::delta<tulk::add_edge_>>(d);
      node(e.left.node);
      node(e.right.node);
      break;
    }
    case tulk::delta_type::add_prop_: with_props(std::get<tulk::delta<tulk::add_prop_>>(d).link.node); break;
    case tulk::delta_type::chg_prop_: with_props(std::get<tulk::delta<tulk::chg_prop_>>(d).node); break;
    case tulk::delta_type::add_patch_:
      each(std::get<tulk::delta<tulk::add_patch_>>(d).links, [](const auto& l) { return std::uint32_t{l.second.node}; }, node);
      break;
    case tulk::delta_type::del_patch_: {
      const auto& e = std::get<tulk::delta<tulk::del_patch_>>(d);
      each(e.props, first_of, with_props);
      each(e.nodes, id_of, with_links);
      break;
    }
    case tulk::delta_type::proofread_: each(std::get<tulk::delta<tulk::proofread_>>(d).nodes, id_of, node); break;
    case tulk::delta_type::reset_proofread_0_: {
      const auto& e = std::get<tulk::delta<tulk::reset_proofread_0_>>(d);
      each(e.props, first_of, with_props);
      each(e.nodes, id_of, node);
      break;
    }
    case tulk::delta_type::reset_proofread_:
      each(std::get<tulk::delta<tulk::reset_proofread_>>(d).props, first_of, with_props);
      break;
    default: break;
  }
}

// The names of commits first, first + 1, ... as to_string_lex gives them,
// each made from the one before instead of formatting the number again.
class commit_names {
 public:
  explicit commit_names(std::uint64_t first) {
    std::array<char, 32> b;
    const std::string_view s = tulk::to_string_lex(b, first);
    _len = s.size();
    std::memcpy(_buf.data(), s.data(), _len);
  }
  std::string_view current() const noexcept { return {_buf.data(), _len}; }
  void advance() noexcept {
    std::size_t i = _len;
    while (i > 1 && _buf[i - 1] == '9') _buf[--i] = '0';
    if (i > 1) {
      ++_buf[i - 1];
      return;
    }
    // All nines: one digit more, and the length character with it.
    _buf[1] = '1';
    _buf[_len++] = '0';
    ++_buf[0];
  }

 private:
  std::array<char, 32> _buf;
  std::size_t _len;
};

// One stored record as loading fetches it ahead of its turn.
struct fetched_record {
  tulk::archive::scanner::found found = tulk::archive::scanner::found::none;
  std::span<const char> bytes;  // a record in one chunk
  bool decoded = false;         // info and deltas hold it
  tulk::commit_info info;
  tulk::vovoro_PRIV::stored_deltas deltas;
  std::exception_ptr error;  // fetching failed
};

}  // namespace

// ---------------------------------------------------------------- building

vovoro_model::vovoro_model() : _priv(std::make_unique<PRIV>()) {
  _node_mods.max_load_factor(PRIV::MAX_LOAD);
  _link_mods.max_load_factor(PRIV::MAX_LOAD);
  _prop_mods.max_load_factor(PRIV::MAX_LOAD);
  _nref_mods.max_load_factor(PRIV::MAX_LOAD);
}

vovoro_model::vovoro_model(std::string&& path, const options& opts) : vovoro_model() {
  _path = std::move(path);
  try {
    struct stat st;
    if (::stat(_path.c_str(), &st) != 0) {
      const int e = errno;
      if (e != ENOENT) tulk::report("stat() err: ", std::strerror(e));
      open_archive(opts);
      _num_commits.store(0, std::memory_order_release);
      _priv->_spat_base = 0;
      return;
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("repo dir error");
    open_archive(opts);
    load();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // Loaders of many repositories need to know which one failed; a
    // damaged one must fail alone, never stop the process.
    tulk::report(_path, ": ", e.what());
  }
}

vovoro_model::~vovoro_model() = default;

void vovoro_model::open_archive(const options& opts) {
  _priv->_archive.emplace(_path.c_str(), opts.read_only, opts.map_size);
  if (!opts.sync && !opts.read_only) _priv->_archive->begin_buffered(2);
}

void vovoro_model::load() {
  const auto t0 = std::chrono::steady_clock::now();
  _priv->_keep_lines = false;
  _priv->_direct = true;
  std::array<char, 32> buf;
  std::uint32_t i = 0;
  {
    // One read transaction for the whole load; a record in one chunk is
    // decoded where LMDB maps it (which stays valid until the transaction
    // ends). Each record is fetched and decoded while the one before it is
    // still to be checked, so that the misses on the table entries it
    // names overlap with that work; what goes wrong fetching it is told at
    // its turn.
    tulk::archive::scanner scan(*_priv->_archive);
    constexpr std::uint32_t AHEAD = 4;  // a power of 2
    std::array<fetched_record, AHEAD> ahead;
    commit_names names(0);
    const auto fetch = [&](fetched_record& r) noexcept {
      r.decoded = false;
      r.error = nullptr;
      try {
        r.found = scan.find(names.current());
        if (r.found == tulk::archive::scanner::found::whole) {
          r.bytes = scan.bytes();
          r.decoded = tulk::vovoro_PRIV::decode_stored(r.bytes, r.info, r.deltas);
          if (r.decoded) prefetch_named(*this, r.info.type, r.deltas);
        }
      } catch (...) {
        r.error = std::current_exception();
      }
      names.advance();
    };
    for (std::uint32_t k = 0; k + 1 < AHEAD; ++k) fetch(ahead[k]);
    for (;; ++i) {
      fetched_record& r = ahead[i & (AHEAD - 1)];
      if (r.error) std::rethrow_exception(r.error);
      if (r.found == tulk::archive::scanner::found::none) break;
      fetch(ahead[(i + AHEAD - 1) & (AHEAD - 1)]);  // commit i + AHEAD - 1
      try {
        // Most records are read straight from the mapped bytes; the rest,
        // and any the straight reader does not vouch for, through a stream
        // and the serializer, which also names what is wrong with them.
        if (r.decoded) {
          if (r.info.id != i) throw std::runtime_error("commit file wrong id");
          PRIV::do_prepare_decoded(*this, r.info, r.deltas);
        } else {
          std::unique_ptr<tulk::Streambuf> chunked;
          tulk::span_streambuf whole;
          std::streambuf* sb = &whole;
          if (r.found == tulk::archive::scanner::found::whole)
            whole.reset(r.bytes);
          else
            sb = (chunked = _priv->_archive->reader_streambuf(tulk::to_string_lex(buf, i))).get();
          tulk::commit_info info;
          if (!info.load(*sb)) throw std::runtime_error("commit file no commit info");
          if (info.id != i) throw std::runtime_error("commit file wrong id");
          PRIV::do_prepare1(*this, info, *sb);
        }
        PRIV::do_apply(*this);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        tulk::report("commit ", i, ": ", e.what());
      }
    }
  }
  _priv->_direct = false;
  _priv->_stored_deltas = {};  // their room is not needed any more
  // Commits are numbered without gaps: anything stored beyond the first
  // missing one means the archive lost records.
  if (auto later = _priv->_archive->first_stream_from(tulk::to_string_lex(buf, i)))
    tulk::report("damaged repository: commit ", i, " is missing, but the entry \"", shown(*later), "\" follows");
  _priv->_keep_lines = true;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  tulk::print(_path, ": load time (n=", i, "): ", us.count(), "us");
  _num_commits.store(i, std::memory_order_release);
  _priv->_spat_base = i;
}

std::uint32_t vovoro_model::last_nid() const {
  std::lock_guard lock(_mtx);
  return _last_nid;
}

vovoro_model::contents_t vovoro_model::contents() const {
  std::lock_guard lock(_mtx);
  contents_t c;
  c.num_commits = num_commits();
  c.last_nid = _last_nid;
  c.nodes.assign(_nodes.begin(), _nodes.end());
  std::sort(c.nodes.begin(), c.nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  c.links.assign(_links.begin(), _links.end());
  std::sort(c.links.begin(), c.links.end());
  for (const auto& [id, val] : _props) c.props.emplace_back(id.node, id.key, val);
  std::sort(c.props.begin(), c.props.end());
  c.logs = _logs;
  return c;
}

// ---------------------------------------------------------------- staging

void PRIV::do_start(vovoro_model& m, std::size_t nodes, std::size_t links, std::size_t props) {
  // The tables need no room ahead: their pages come as the ids do.
  static_cast<void>(nodes);
  static_cast<void>(links);
  static_cast<void>(props);
  m._nid_next = std::uint64_t{m._last_nid} + 1;
}

tulk::node_id PRIV::do_add_node(vovoro_model& m, const tulk::node_attr& attr) {
  const std::uint64_t id = m._nid_next++;
  TULK_INVARIANT(id != 0);
  if (id > UINT32_MAX) return 0;  // the id space is used up
  if (m._priv->_direct) return m._nodes.try_emplace(static_cast<std::uint32_t>(id), node_val{attr, 0}).second
                                   ? static_cast<std::uint32_t>(id)
                                   : 0;
  auto [mod, staged] = m._node_mods.try_emplace(static_cast<std::uint32_t>(id));
  if (!staged) return 0;
  auto [node, added] = m._nodes.try_emplace(static_cast<std::uint32_t>(id), node_val{attr, 0});
  if (!added) return 0;
  mod->second.iter = node;
  return static_cast<std::uint32_t>(id);
}

bool PRIV::do_add_link(vovoro_model& m, tulk::link_id link, tulk::misc_attr misc) {
  TULK_INVARIANT(link.node != 0 && link.node2 != 0);
  // A loop can never be removed again and no snapshot holds it.
  if (link.node == link.node2 && m._priv->_live) return false;
  if (!(link.node > link.node2)) {
    tulk::print("add link: ", link.node, " ", link.node2);
    std::swap(link.node, link.node2);
  }
  if (m._priv->_direct)
    return (m._links.emplace_first(link.node, link.node2, misc) || m._links.try_emplace(link, misc).second) &&
           add_ref(live_nref(live(m, link.node)), 1) && add_ref(live_nref(live(m, link.node2)), 1);
  auto [mod, staged] = m._link_mods.try_emplace(link);
  if (!staged) return false;
  auto [entry, added] = m._links.try_emplace(link, misc);
  if (!added) return false;
  mod->second.iter = entry;
  return do_ref_(m, link.node, 1) && do_ref_(m, link.node2, 1);
}

[[gnu::always_inline]] inline vovoro_model::node_table::value_type* PRIV::add_linked_direct(vovoro_model& m, const tulk::node_attr& attr,
                                                               tulk::node_id up, std::uint32_t& up_nref,
                                                               bool& linked) {
  const std::uint64_t id = m._nid_next++;
  if (id > UINT32_MAX) return nullptr;  // the id space is used up
  const auto [node, added] = m._nodes.try_emplace(static_cast<std::uint32_t>(id), node_val{attr, 0});
  if (!added) return nullptr;
  // The new id is above every live one: the link is in normal form, and
  // the new node has no links yet, so it goes into the first slot.
  TULK_INVARIANT(up < node->first);
  linked = m._links.emplace_first(node->first, up, attr.misc) ||
           m._links.try_emplace({node->first, up}, attr.misc).second;
  if (linked) {
    node->second.nref = 1;  // its first link
    linked = add_ref(up_nref, 1);
  }
  return node;
}

bool PRIV::do_add_chain_direct(vovoro_model& m, tulk::node_id& prev, std::span<const tulk::node_attr> attrs) {
  TULK_INVARIANT(m._priv->_direct && !m._priv->_keep_lines);
  // The entries found stay where they are: one look-up per table and node.
  std::uint32_t* prev_nref = &live_nref(live(m, prev));
  for (const tulk::node_attr& a : attrs) {
    if (a.misc > tulk::misc_new_node_mask) return false;
    bool linked = false;
    auto* node = add_linked_direct(m, a, prev, *prev_nref, linked);
    if (!node || !linked) return false;
    prev = node->first;
    prev_nref = &node->second.nref;
  }
  return true;
}

tulk::node_id PRIV::do_add_linked_node_direct(vovoro_model& m, const tulk::node_attr& attr, tulk::node_id up,
                                              bool& linked) {
  TULK_INVARIANT(m._priv->_direct && !m._priv->_keep_lines);
  auto* node = add_linked_direct(m, attr, up, live_nref(live(m, up)), linked);
  return node ? node->first : tulk::node_id{0};
}

void PRIV::add_line(vovoro_model& m, tulk::node_id a, tulk::node_id b) {
  const auto& pa = m._nodes.at(a).attr.ipos;
  const auto& pb = m._nodes.at(b).attr.ipos;
  m._priv->_lines.insert(LineInt{{pa[0], pa[1], pa[2], pb[0], pb[1], pb[2]}});
}

bool PRIV::do_add_prop(vovoro_model& m, const tulk::prop_id& id, std::string_view value) {
  TULK_INVARIANT(id.node != 0 && !id.key.empty());
  if (m._priv->_direct) {
    if (!m._props.try_emplace(id, value).second) {
      tulk::print("dup prop");
      return false;
    }
    return do_ref_(m, id.node, 0x10000);
  }
  auto [mod, staged] = m._prop_mods.try_emplace(id);
  if (!staged) {
    tulk::print("dup prop mod");
    return false;
  }
  auto [entry, added] = m._props.try_emplace(id, value);
  if (!added) {
    tulk::print("dup prop");
    return false;
  }
  mod->second.iter = entry;
  return do_ref_(m, id.node, 0x10000);
}

bool PRIV::do_chg_prop(vovoro_model& m, const tulk::prop_id& id, std::string_view value) {
  TULK_INVARIANT(id.node != 0 && !id.key.empty());
  if (m._priv->_direct) {
    auto* entry = m._props.find(id);
    if (!entry) return false;
    entry->second = value;
    return true;
  }
  auto [mod, staged] = m._prop_mods.try_emplace(id, prop_mod{CHANGED, nullptr, std::string(value)});
  if (!staged) return false;
  auto* entry = m._props.find(id);
  if (!entry) return false;
  mod->second.iter = entry;
  return true;
}

bool PRIV::do_rm_prop(vovoro_model& m, const tulk::prop_id& id) {
  TULK_INVARIANT(id.node != 0 && !id.key.empty());
  if (m._priv->_direct) {
    if (!m._props.erase(id)) return false;
    do_unref_(m, id.node, 0x10000);
    return true;
  }
  auto [mod, staged] = m._prop_mods.try_emplace(id, prop_mod{REMOVED, nullptr, {}});
  if (!staged) return false;
  auto* entry = m._props.find(id);
  if (!entry) return false;
  mod->second.iter = entry;
  do_unref_(m, id.node, 0x10000);
  return true;
}

bool PRIV::do_rm_node(vovoro_model& m, tulk::node_id id) {
  TULK_INVARIANT(id != 0);
  if (m._priv->_direct) {
    const auto* node = live(m, id);
    if (!node || node->second.nref != 0) return false;
    m._nodes.erase(id);
    return true;
  }
  auto [mod, staged] = m._node_mods.try_emplace(id, node_mod{REMOVED, nullptr, {}});
  if (!staged) return false;
  auto* node = live(m, id);
  if (!node) return false;
  mod->second.iter = node;
  if (auto ref = m._nref_mods.find(id); ref != m._nref_mods.end()) {
    if (ref->second.nref != 0) return false;
    ref->second.iter = nullptr;  // nothing to write into a removed node
  } else if (node->second.nref != 0) {
    return false;
  }
  return true;
}

bool PRIV::do_rm_link(vovoro_model& m, tulk::link_id link) {
  TULK_INVARIANT(link.node > link.node2 && link.node2 != 0);
  if (m._priv->_direct) {
    if (!m._links.erase(link)) return false;
    drop_ref(live_nref(live(m, link.node)), 1);
    drop_ref(live_nref(live(m, link.node2)), 1);
    return true;
  }
  auto [mod, staged] = m._link_mods.try_emplace(link, link_mod{REMOVED, nullptr});
  if (!staged) return false;
  auto* entry = m._links.find(link);
  if (!entry) return false;
  mod->second.iter = entry;
  do_unref_(m, link.node, 1);
  do_unref_(m, link.node2, 1);
  return true;
}

bool PRIV::do_chg_node(vovoro_model& m, tulk::node_id id, const tulk::node_attr& attr) {
  TULK_INVARIANT(id != 0);
  if (m._priv->_direct) {
    auto* node = live(m, id);
    if (!node) return false;
    node->second.attr = attr;
    return true;
  }
  auto [mod, staged] = m._node_mods.try_emplace(id, node_mod{CHANGED, nullptr, attr});
  if (!staged) return false;
  auto* node = live(m, id);
  if (!node) return false;
  mod->second.iter = node;
  return true;
}

bool PRIV::do_ref_(vovoro_model& m, tulk::node_id id, std::uint32_t amount) {
  if (m._priv->_direct) return add_ref(live_nref(live(m, id)), amount);
  auto [ref, created] = m._nref_mods.try_emplace(id);
  if (created) ref->second = {live(m, id), live_nref(live(m, id))};
  return add_ref(ref->second.nref, amount);
}

void PRIV::do_unref_(vovoro_model& m, tulk::node_id id, std::uint32_t amount) {
  if (m._priv->_direct) return drop_ref(live_nref(live(m, id)), amount);
  auto [ref, created] = m._nref_mods.try_emplace(id);
  if (created) ref->second = {live(m, id), live_nref(live(m, id))};
  drop_ref(ref->second.nref, amount);
}

bool PRIV::do_add_log(vovoro_model& m, std::string_view text) {
  m._logs.emplace_back(text);
  return true;
}

std::uint32_t PRIV::do_apply(vovoro_model& m) {
  PRIV& p = *m._priv;
  // Loading changed the tables as it went and staged nothing.
  if (p._direct) [[likely]] {
    if (p._journal_on) {
      // Changes no note tells: the next dump copies the tables again.
      p._journal_on = false;
      p._journal = {};
    }
    return finish_apply(m);
  }
  const bool note = p._journal_on;
  tulk::vovoro_PRIV::table_changes& j = p._journal;
  // The nodes touched get their final state below, once everything applies.
  const std::size_t first_node = j.nodes.size();
  for (auto& [id, mod] : m._node_mods) {
    switch (mod.change) {
      case ADDED: break;
      case REMOVED: m._nodes.erase(id); break;
      case CHANGED: mod.iter->second.attr = mod.attr; break;
      default: TULK_INVARIANT(!"node change");
    }
    if (note) j.nodes.push_back({id, false, {}, 0});
  }
  clear_hash(m._node_mods);
  for (auto& [id, mod] : m._link_mods) {
    switch (mod.change) {
      case ADDED: break;
      case REMOVED: m._links.erase(id); break;
      default: TULK_INVARIANT(!"link change");
    }
    if (note) j.links.push_back({id.node, id.node2, mod.change == ADDED});
  }
  clear_hash(m._link_mods);
  for (auto& [id, mod] : m._prop_mods) {
    switch (mod.change) {
      case ADDED: break;
      case REMOVED: m._props.erase(id); break;
      case CHANGED: mod.iter->second = std::move(mod.val); break;
      default: TULK_INVARIANT(!"prop change");
    }
    if (note) {
      if (const auto* entry = m._props.find(id))
        j.props.push_back({id.node, id.key, true, entry->second});
      else
        j.props.push_back({id.node, id.key, false, {}});
    }
  }
  clear_hash(m._prop_mods);
  for (const auto& [id, ref] : m._nref_mods) {
    if (ref.iter) ref.iter->second.nref = ref.nref;
    if (note) j.nodes.push_back({id, false, {}, 0});
  }
  clear_hash(m._nref_mods);
  clear_hash(m._priv->_lines);
  if (note) {
    for (std::size_t i = first_node; i < j.nodes.size(); ++i) {
      tulk::vovoro_PRIV::table_changes::node& n = j.nodes[i];
      if (const auto* live_node = live(m, n.id)) n = {n.id, true, live_node->second.attr, live_node->second.nref};
    }
    j.logs.insert(j.logs.end(), m._logs.begin() + static_cast<std::ptrdiff_t>(m._logs_applied), m._logs.end());
    if (j.size() > kJournalMost) {
      p._journal_on = false;
      j = {};
    }
  }
  return finish_apply(m);
}

std::uint32_t PRIV::finish_apply(vovoro_model& m) {
  m._logs_applied = m._logs.size();
  m._last_nid = static_cast<std::uint32_t>(m._nid_next - 1);
  return m._last_nid;
}

void PRIV::do_discard(vovoro_model& m) {
  for (const auto& [id, mod] : m._node_mods)
    if (mod.change == ADDED && mod.iter) m._nodes.erase(id);
  for (const auto& [id, mod] : m._link_mods)
    if (mod.change == ADDED && mod.iter) m._links.erase(id);
  for (const auto& [id, mod] : m._prop_mods)
    if (mod.change == ADDED && mod.iter) m._props.erase(id);
  clear_hash(m._node_mods);
  clear_hash(m._link_mods);
  clear_hash(m._prop_mods);
  clear_hash(m._nref_mods);
  clear_hash(m._priv->_lines);
  m._logs.resize(m._logs_applied);
}

bool is_key_val_valid(std::string_view text) { return tulk::valid_prop_text(text); }

bool is_printable_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}
