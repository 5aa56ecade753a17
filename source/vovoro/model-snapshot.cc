// Whole-model snapshots, stored commit access and the playback operations.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/encode.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "vovoro/model-priv.hh"

namespace {

using PRIV = vovoro_model::PRIV;
using tulk::node_id;

// Appends what the serializer writes to a memory file.
class mem_file_sink final : public std::streambuf {
 public:
  explicit mem_file_sink(tulk::mutable_mem_file& f) : _f(f) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    _f.append({s, static_cast<std::size_t>(n)});
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char ch = traits_type::to_char_type(c);
      _f.append({&ch, 1});
    }
    return traits_type::not_eof(c);
  }

 private:
  tulk::mutable_mem_file& _f;
};

// Every live link in both directions, sorted, with what the chain walk has
// consumed. A node's entries form one run; each entry knows its reverse,
// so a walk moves from link to link without searching.
class adjacency {
 public:
  // Entries are added in pairs: 2k and 2k + 1 are the two directions of
  // one link.
  using entry = tulk::vovoro_PRIV::adjacency_entry;

  // Sorts room.entries and indexes them; the vectors of room serve as its
  // storage.
  explicit adjacency(tulk::vovoro_PRIV::dump_room& room)
      : _e(room.entries), _used(room.used), _start(room.start), _left(room.left), _rev(room.rev) {
    sort_entries(room);
    const std::size_t n = _e.size();
    _used.assign(n, 0);
    _start.resize(n);
    _left.assign(n, 0);
    _rev.resize(n);
    for (std::size_t lo = 0; lo < n;) {
      std::size_t hi = lo;
      while (hi < n && _e[hi].from == _e[lo].from) _start[hi++] = lo;
      _left[lo] = static_cast<std::uint32_t>(hi - lo);
      lo = hi;
    }
    std::vector<std::size_t>& at = room.at;
    at.resize(n);
    for (std::size_t i = 0; i < n; ++i) at[_e[i].added] = i;
    for (std::size_t i = 0; i < n; ++i) _rev[i] = at[_e[i].added ^ 1];
  }

  // By (from, to), which no two entries share, so any sort gives the one
  // order: dense node ids are first counted into their places, then each
  // node's few entries sorted; sparse ones take a plain sort.
  static void sort_entries(tulk::vovoro_PRIV::dump_room& room) {
    std::vector<entry>& e = room.entries;
    std::uint32_t most = 0;
    for (const entry& x : e) most = std::max(most, x.from);
    if (e.size() < 1024 || e.size() > UINT32_MAX / 2 || most > 4 * e.size() + 1024) {
      std::sort(e.begin(), e.end());
      return;
    }
    std::vector<std::uint32_t>& first = room.first;
    first.assign(std::size_t{most} + 2, 0);
    for (const entry& x : e) ++first[x.from + 1];
    for (std::size_t i = 1; i < first.size(); ++i) first[i] += first[i - 1];
    std::vector<std::uint32_t>& next = room.next;
    next.assign(first.begin(), first.end() - 1);
    std::vector<entry>& out = room.sorted;
    out.resize(e.size());
    for (const entry& x : e) out[next[x.from]++] = x;
    for (std::size_t id = 0; id + 1 < first.size(); ++id)
      if (first[id + 1] - first[id] > 1) std::sort(out.begin() + first[id], out.begin() + first[id + 1]);
    e.swap(out);  // both keep their room for the next dump
  }

  std::size_t size() const noexcept { return _e.size(); }
  const entry& at(std::size_t i) const noexcept { return _e[i]; }
  bool used(std::size_t i) const noexcept { return _used[i] != 0; }
  std::size_t rev(std::size_t i) const noexcept { return _rev[i]; }
  std::size_t start(std::size_t i) const noexcept { return _start[i]; }
  // Entries of the run starting at run_start, and those not yet consumed.
  std::size_t degree(std::size_t run_start) const noexcept {
    std::size_t hi = run_start;
    while (hi < _e.size() && _start[hi] == run_start && hi - run_start < 3) ++hi;
    return hi - run_start;
  }
  std::uint32_t left(std::size_t run_start) const noexcept { return _left[run_start]; }
  void consume(std::size_t i) noexcept {
    _used[i] = 1;
    --_left[_start[i]];
  }

 private:
  std::vector<entry>& _e;
  std::vector<std::uint8_t>& _used;
  std::vector<std::size_t>& _start;   // the first entry of each entry's run
  std::vector<std::uint32_t>& _left;  // unconsumed entries, at each run's start
  std::vector<std::size_t>& _rev;     // the entry in the other direction
};

// Cuts the graph into chains between vertices (nodes without exactly two
// links): each walk goes on from a node with two links until it reaches a
// vertex, an end, or the start of a cycle.
class chain_builder {
 public:
  chain_builder(adjacency& adj, tulk::model_state& out) : _adj(adj), _out(out) {}

  void run() {
    for (std::size_t c = 0; c < _adj.size(); ++c) {
      if (_adj.used(c)) continue;
      TULK_INVARIANT(_adj.at(c).from != _adj.at(c).to);
      walk(c);
      std::reverse(_path.begin(), _path.end());
      walk(_adj.rev(c));
      const std::size_t k = _path.size();
      if (_path.front().first == _path.back().first) {
        TULK_INVARIANT(k >= 4);
        emit(0, k / 2);
        emit(k / 2 - 1, k);
      } else {
        emit(0, k);
      }
      _path.clear();
    }
  }

 private:
  // Walks from s through n, `in` being the entry s -> n, consuming the
  // entries it passes.
  void walk(std::size_t in) {
    const std::uint32_t s = _adj.at(in).from;
    for (;;) {
      const std::size_t back = _adj.rev(in);  // n -> the node before
      const adjacency::entry& e = _adj.at(back);
      if (_adj.used(back) || e.to != _adj.at(in).from) {
        tulk::print("eq_hits: 0,", node_id(_adj.at(in).from));
        TULK_INVARIANT(!"adjacency entry back to the previous node");
      }
      _path.emplace_back(e.from, e.attr);
      _adj.consume(back);
      const std::size_t run = _adj.start(back);
      if (_adj.left(run) != 1) return;
      if (_adj.degree(run) != 2) return;  // a vertex, reached from its last branch
      const std::size_t next = _adj.used(run) ? run + 1 : run;
      if (_adj.at(next).to == s) return;  // round a cycle, back at its start
      _adj.consume(next);
      in = next;
    }
  }

  // Path entries [i, j) as one edge. Neighbours on the path are joined by
  // the link their adjacency entry came from.
  void emit(std::size_t i, std::size_t j) {
    tulk::model_state::edge e;
    e.nodes.reserve(j - i);
    e.points.reserve(j - i);
    for (std::size_t k = i; k < j; ++k) {
      tulk::node_attr a = _path[k].second;
      a.misc &= tulk::misc_new_node_mask;
      e.nodes.push_back(_path[k].first);
      e.points.push_back(a);
    }
    _out.edges.push_back(std::move(e));
  }

  adjacency& _adj;
  tulk::model_state& _out;
  std::vector<std::pair<std::uint32_t, tulk::node_attr>> _path;
};

}  // namespace

tulk::mem_file vovoro_model::helper::dump_state() {
  tulk::print(1, "begin dump");
  // Every commit waits while the tables are locked. The first dump copies
  // them there, in their order, into memory claimed and touched before
  // (for a large model its page faults cost as much as the copy), the
  // room of the last dump where it suffices; it keeps that copy, and the
  // dumps after it take only the changes of the commits since under the
  // lock and bring the copy up to date outside it.
  using node_copy = PRIV::dump_node;
  PRIV& p = *_model._priv;
  std::lock_guard dumping(p._dump_mtx);
  tulk::vovoro_PRIV::dump_tables& copy = p._dump_copy;
  auto& nodes = p._dump_nodes;
  auto& links = p._dump_links;
  const vovoro_model& m = _model;
  tulk::model_state st;
  std::vector<std::pair<tulk::vovoro_PRIV::dump_tables::prop_key, std::string>> props;
  for (;;) {
    std::size_t node_count = 0, link_count = 0;
    {
      std::lock_guard sizing(p._store_mtx);
      node_count = m._nodes.size();
      link_count = m._links.size();
    }
    if (copy.empty()) {
      // Grown room is touched now, outside the lock; clear() keeps it.
      if (nodes.capacity() < node_count + 64) nodes.resize(node_count + 64);
      if (links.capacity() < link_count + 64) links.resize(link_count + 64);
    }
    nodes.clear();
    links.clear();
    props.clear();
    tulk::vovoro_PRIV::table_changes changes;

    // No group half stored: the tables hold exactly the counted commits.
    std::unique_lock store(p._store_mtx);
    if (p._broken) throw std::runtime_error("failed to save delta");
    _lck.lock();
    st.commit_num = m.num_commits();
    const bool whole = !p._journal_on || copy.empty();
    if (whole) {
      props.reserve(m._props.size());
      for (const auto& [id, val] : m._props) props.push_back({{id.node, id.key}, val});
      st.logs = m._logs;
      for (const auto& [l, bits] : m._links) links.emplace_back(l.node, l.node2);
      for (const auto& [id, val] : m._nodes) {
        if (id == 0) {
          tulk::print("invalid node: ", id);
          continue;
        }
        nodes.push_back({id, val.attr, val.nref});
      }
      p._journal.clear();
      p._journal_on = true;
    } else {
      changes = std::move(p._journal);
      p._journal = {};
      // Room for as many notes again: a vector that grows by copying would
      // make some commit copy all the notes so far.
      p._journal.reserve_like(changes);
    }
    // Everything needed is copied: the rest is done without the lock.
    _lck.unlock();
    store.unlock();

    if (whole) {
      std::map<tulk::vovoro_PRIV::dump_tables::prop_key, std::string> by_key(props.begin(), props.end());
      if (copy.reset(nodes, links, std::move(by_key), std::vector<std::string>(st.logs))) {
        props.clear();
      } else {
        // Ids too sparse to be kept: every dump copies the tables; the
        // copies just made serve this one.
        std::lock_guard off(p._store_mtx);
        std::lock_guard lck(m._mtx);
        p._journal_on = false;
        p._journal = {};
      }
    } else if (!copy.apply(changes)) {
      continue;  // it gave up: copy the tables again
    }
    if (!copy.empty()) {
      // From the copy, which is up to date with the counted commits.
      nodes.clear();
      links.clear();
      copy.nodes_into(nodes);
      copy.links_into(links);
      st.logs = copy.logs();
      for (const auto& [id, val] : copy.props()) props.push_back({id, val});
    }
    break;
  }

  std::unordered_set<std::uint64_t> link_keys;  // only for a link out of order, without a copy
  const auto has_link = [&](std::uint32_t a, std::uint32_t b) {
    if (!copy.empty()) return copy.has_link(a, b);
    if (link_keys.empty())
      for (const auto& [x, y] : links) link_keys.insert(std::uint64_t{x} << 32 | y);
    return link_keys.count(std::uint64_t{a} << 32 | b) != 0;
  };
  // Nodes that lost a link to the checks below; only they can have links
  // and still stand alone.
  std::unordered_set<std::uint32_t> suspects;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    std::uint32_t a = links[i].first, b = links[i].second;
    if (a == b) {
      tulk::print("skip loop: ", tulk::link_id{a, b});
      suspects.insert(a);
      continue;
    }
    if (a < b) {
      tulk::print("wrong link order: ", tulk::link_id{a, b});
      if (has_link(b, a)) {
        tulk::print("skip dup: ", tulk::link_id{a, b});
        continue;
      }
      std::swap(a, b);
    }
    links[kept++] = {a, b};
  }
  links.resize(kept);

  // The table gives its nodes in id order; should it not, a sorted copy
  // serves the look-ups.
  const auto by_id = [](const node_copy& x, const node_copy& y) { return x.id < y.id; };
  std::vector<node_copy> sorted;
  if (!std::is_sorted(nodes.begin(), nodes.end(), by_id)) {
    sorted = nodes;
    std::sort(sorted.begin(), sorted.end(), by_id);
  }
  const std::vector<node_copy>& lookup = sorted.empty() ? nodes : sorted;
  const auto node_of = [&lookup, &by_id](std::uint32_t id) -> const node_copy* {
    const auto it = std::lower_bound(lookup.begin(), lookup.end(), node_copy{id, {}, 0}, by_id);
    return it != lookup.end() && it->id == id ? &*it : nullptr;
  };
  st.props.reserve(props.size());
  for (const auto& [id, val] : props) {
    if (node_of(id.first))
      st.props.emplace_back(id.first, id.second + "=" + val);
    else
      tulk::print("dead prop: ", id.first, ":", id.second);
  }
  std::vector<adjacency::entry>& entries = p._dump_room.entries;
  entries.clear();
  entries.reserve(2 * links.size());
  for (const auto& [a, b] : links) {
    const node_copy *na = node_of(a), *nb = node_of(b);
    if (na && nb) {
      entries.push_back({a, b, na->attr, entries.size()});
      entries.push_back({b, a, nb->attr, entries.size()});
    } else {
      tulk::print("dead link: ", tulk::link_id{a, b});
      suspects.insert(a);
      suspects.insert(b);
    }
  }
  // Nodes whose links all were left out stand alone too.
  std::unordered_set<std::uint32_t> linked;
  for (const auto& e : entries)
    if (suspects.count(e.from)) linked.insert(e.from);
  for (const node_copy& n : nodes) {
    // A node's reference count holds its number of links.
    const bool alone = (n.nref & 0xffff) == 0 || (suspects.count(n.id) && !linked.count(n.id));
    if (alone) st.edges.push_back({{n.id}, {n.attr}});
  }
  adjacency adj(p._dump_room);
  chain_builder(adj, st).run();

  std::sort(st.props.begin(), st.props.end());
  tulk::mutable_mem_file out(false);
  try {
    mem_file_sink sink(out);
    st.save(sink);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    throw std::runtime_error("failed to save delta");
  }
  tulk::print(1, "end dump");
  return tulk::mem_file(std::move(out));
}

std::unique_ptr<tulk::Streambuf> vovoro_model::get_commit(std::uint32_t id) const {
  if (!_priv->_archive) return nullptr;
  std::array<char, 32> buf;
  return _priv->_archive->reader_streambuf(tulk::to_string_lex(buf, id));
}

void vovoro_model::xxx_prepare(const tulk::commit_info& info, std::streambuf& sb) {
  PRIV::do_prepare1(*this, info, sb);
}

std::uint32_t vovoro_model::xxx_apply() { return PRIV::do_apply(*this); }

void vovoro_model::peek_nodes_mod(std::vector<std::tuple<tulk::node_id, tulk::node_attr, int>>& out) const {
  for (const auto& [id, mod] : _node_mods) {
    switch (mod.change) {
      case ADDED:
        if (mod.iter) out.emplace_back(id, mod.iter->second.attr, +1);
        break;
      case REMOVED: out.emplace_back(id, tulk::node_attr{}, -1); break;
      case CHANGED: out.emplace_back(id, mod.attr, 0); break;
    }
  }
}

void vovoro_model::peek_links_mod(std::vector<std::tuple<tulk::node_id, tulk::node_id, int>>& out) const {
  for (const auto& [l, mod] : _link_mods) out.emplace_back(l.node, l.node2, mod.change == ADDED ? +1 : -1);
}

void vovoro_model::peek_props_mod(std::vector<std::tuple<tulk::node_id, std::string, std::string, int>>& out) const {
  for (const auto& [id, mod] : _prop_mods) {
    switch (mod.change) {
      case ADDED:
        if (mod.iter) out.emplace_back(id.node, id.key, mod.iter->second, +1);
        break;
      case REMOVED: out.emplace_back(id.node, id.key, std::string(), -1); break;
      case CHANGED: out.emplace_back(id.node, id.key, mod.val, 0); break;
    }
  }
}

void vovoro_model::peek_bbox(tulk::bbox_int& box) const {
  for (const LineInt& l : _priv->_lines) {
    box.add({l.v[0], l.v[1], l.v[2]});
    box.add({l.v[3], l.v[4], l.v[5]});
  }
}
