// Whole-model snapshots, stored commit access and the playback operations.
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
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
// consumed. A node's entries form one run.
class adjacency {
 public:
  using entry = std::pair<std::uint32_t, std::uint32_t>;

  explicit adjacency(std::vector<entry>&& e) : _e(std::move(e)) {
    std::sort(_e.begin(), _e.end());
    _used.assign(_e.size(), 0);
    _left.assign(_e.size(), 0);
    for (std::size_t lo = 0; lo < _e.size();) {
      std::size_t hi = lo;
      while (hi < _e.size() && _e[hi].first == _e[lo].first) ++hi;
      _left[lo] = static_cast<std::uint32_t>(hi - lo);
      lo = hi;
    }
  }

  std::size_t size() const noexcept { return _e.size(); }
  const entry& at(std::size_t i) const noexcept { return _e[i]; }
  bool used(std::size_t i) const noexcept { return _used[i] != 0; }

  // The run of n's entries.
  std::pair<std::size_t, std::size_t> run(std::uint32_t n) const {
    struct by_node {
      bool operator()(const entry& e, std::uint32_t v) const noexcept { return e.first < v; }
      bool operator()(std::uint32_t v, const entry& e) const noexcept { return v < e.first; }
    };
    const auto [lo, hi] = std::equal_range(_e.begin(), _e.end(), n, by_node{});
    return {static_cast<std::size_t>(lo - _e.begin()), static_cast<std::size_t>(hi - _e.begin())};
  }
  bool has(std::uint32_t n) const {
    const auto [lo, hi] = run(n);
    return lo != hi;
  }
  // Neither an inner node of a chain nor alone: not exactly two entries.
  bool vertex(std::uint32_t n) const {
    const auto [lo, hi] = run(n);
    return hi - lo != 2;
  }
  std::uint32_t left(std::size_t run_start) const noexcept { return _left[run_start]; }

  // The entry n -> to, or size() when there is none.
  std::size_t find(std::uint32_t n, std::uint32_t to) const {
    auto it = std::lower_bound(_e.begin(), _e.end(), entry{n, to});
    return it != _e.end() && *it == entry{n, to} ? static_cast<std::size_t>(it - _e.begin()) : _e.size();
  }
  void consume(std::size_t i, std::size_t run_start) noexcept {
    _used[i] = 1;
    --_left[run_start];
  }

 private:
  std::vector<entry> _e;
  std::vector<std::uint8_t> _used;
  std::vector<std::uint32_t> _left;  // unconsumed entries, at each run's start
};

// Cuts the graph into chains between vertices, following the walk rules.
class chain_builder {
 public:
  chain_builder(const vovoro_model& m, adjacency& adj, tulk::model_state& out) : _m(m), _adj(adj), _out(out) {}

  void run() {
    for (std::size_t c = 0; c < _adj.size(); ++c) {
      if (_adj.used(c)) continue;
      const auto [a, b] = _adj.at(c);
      TULK_INVARIANT(a != b);
      walk(a, b);
      std::reverse(_path.begin(), _path.end());
      walk(b, a);
      const std::size_t k = _path.size();
      if (_path.front() == _path.back()) {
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
  void walk(std::uint32_t s, std::uint32_t n) {
    std::uint32_t p = s;
    for (;;) {
      _path.push_back(n);
      const auto [lo, hi] = _adj.run(n);
      const std::size_t back = _adj.find(n, p);
      if (back == _adj.size() || _adj.used(back)) {
        std::size_t hits = 0;
        for (std::size_t i = lo; i < hi; ++i) hits += !_adj.used(i) && _adj.at(i).second == p;
        tulk::print("eq_hits: ", hits, ",", node_id(p));
        for (std::size_t i = lo; i < hi; ++i)
          if (!_adj.used(i)) tulk::print("eq_hits: ", node_id(n), ":", node_id(_adj.at(i).second));
        TULK_INVARIANT(!"adjacency entry back to the previous node");
      }
      _adj.consume(back, lo);
      if (_adj.left(lo) != 1) return;
      if (hi - lo != 2) return;  // a vertex, reached from its last branch
      std::size_t next = lo;
      while (_adj.used(next)) ++next;
      const std::uint32_t t = _adj.at(next).second;
      if (t == s) return;  // round a cycle, back at its start
      _adj.consume(next, lo);
      p = n;
      n = t;
    }
  }

  // Path entries [i, j) as one edge.
  void emit(std::size_t i, std::size_t j) {
    tulk::model_state::edge e;
    e.nodes.reserve(j - i);
    e.points.reserve(j - i);
    for (std::size_t k = i; k < j; ++k) {
      const node_id id = _path[k];
      if (k > i) {
        const node_id prev = _path[k - 1];
        TULK_INVARIANT(_m.links().count({std::max(id, prev), std::min(id, prev)}) ||
                       _m.links().count({std::min(id, prev), std::max(id, prev)}));
      }
      tulk::node_attr a = _m.nodes().at(id).attr;
      a.misc &= tulk::misc_new_node_mask;
      e.nodes.push_back(id);
      e.points.push_back(a);
    }
    _out.edges.push_back(std::move(e));
  }

  const vovoro_model& _m;
  adjacency& _adj;
  tulk::model_state& _out;
  std::vector<std::uint32_t> _path;
};

}  // namespace

tulk::mem_file vovoro_model::helper::dump_state() {
  tulk::print(1, "begin dump");
  _lck.lock();
  const vovoro_model& m = _model;
  tulk::model_state st;
  st.commit_num = m.num_commits();
  st.props.reserve(m._props.size());
  for (const auto& [id, val] : m._props) {
    if (m._nodes.count(id.node))
      st.props.emplace_back(id.node, id.key + "=" + val);
    else
      tulk::print("dead prop: ", id.node, ":", id.key);
  }
  st.logs = m._logs;

  std::vector<adjacency::entry> entries;
  entries.reserve(2 * m._links.size());
  for (const auto& [l, bits] : m._links) {
    std::uint32_t a = l.node, b = l.node2;
    if (a == b) {
      tulk::print("skip loop: ", l);
      continue;
    }
    if (a < b) {
      tulk::print("wrong link order: ", l);
      if (m._links.count({b, a})) {
        tulk::print("skip dup: ", l);
        continue;
      }
      std::swap(a, b);
    }
    if (m._nodes.count(a) && m._nodes.count(b)) {
      entries.emplace_back(a, b);
      entries.emplace_back(b, a);
    } else {
      tulk::print("dead link: ", l);
    }
  }
  adjacency adj(std::move(entries));
  for (const auto& [id, val] : m._nodes) {
    if (id == 0) {
      tulk::print("invalid node: ", id);
      continue;
    }
    if (!adj.has(id)) st.edges.push_back({{id}, {val.attr}});
  }
  chain_builder(m, adj, st).run();
  _lck.unlock();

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
