/*
 * Runs one display mode over the node table and fills the point, strip and colour buffers.
 * prepare_draw_buffers picks a mode helper by name and gives it to Preparation, which asks it what
 * to take and how to colour it. A first pass writes the node markers and feeds the links to the
 * shared extractor pextr; the paths that come out of it become line strips after the markers.
 * pextr_mtx is held throughout, so preparations run one at a time.
 */
#include "show/display-modes.hh"

#include <mutex>
#include <string_view>
#include <vector>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "show/path-extractor.hh"

namespace tulk::show {

path_extractor<std::int64_t> pextr;
std::mutex pextr_mtx;

std::uint16_t color_helper::get_idx(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
  const std::uint64_t key = std::uint64_t{r} << 32 | std::uint64_t{g} << 16 | b;
  const auto [it, added] = index.try_emplace(key, NO_COLOR);
  if (!added) return it->second;
  // 24 floats are 8 colours. The built-in modes use at most six, so only a script can fill the
  // table; a refused colour keeps the NO_COLOR entry made above.
  if (colors.size() >= 3 * MAX_COLORS) return NO_COLOR;
  colors.push_back(static_cast<float>(r) / 255);
  colors.push_back(static_cast<float>(g) / 255);
  colors.push_back(static_cast<float>(b) / 255);
  it->second = static_cast<std::uint16_t>(colors.size() / 3 - 1);
  return it->second;
}

std::uint64_t get_diff_color(DiffState s) {
  switch (s) {
    case DiffState::Del:
      return color_word(255, 0, 0, 0);
    case DiffState::Add:
      return color_word(0, 255, 0, 0);
    case DiffState::Eq:
      return color_word(128, 128, 128, 0);
    case DiffState::Chg:
      return color_word(255, 255, 0, 0);
  }
  TULK_INVARIANT(!"a state below 4");
  return 0;
}

std::uint64_t mode_helper_diff::node_word(const NodeData& n) {
  // Word 0 has size class 0, so node_pass writes no marker.
  if (n.state == DiffState::Eq && n.link_count() != 0) return 0;
  return get_diff_color(n.state) | color_word(0, 0, 0, 2);
}

std::uint64_t mode_helper_diff::link_word(const LinkData& l, const NodeData&) {
  return get_diff_color(l.state) | color_word(0, 0, 0, l.state == DiffState::Eq ? 1 : 2);
}

std::uint64_t mode_helper_recon::handle_node(const NodeData& n) {
  // The first annotation that fits decides: "error", "error=" and "error=deferred" are open,
  // "error=fixed" is resolved, and "errors" is passed over because its sixth character is not '='.
  for (const std::string& a : n.annots) {
    const std::string_view text = a;
    if (!text.starts_with("error")) continue;
    if (text.size() == 5) return color_word(255, 0, 0, 4);
    if (text[5] != '=') continue;
    const std::string_view value = text.substr(6);
    if (value.empty() || value == "deferred") return color_word(255, 0, 0, 4);
    return color_word(128, 0, 0, 3);
  }
  constexpr misc_attr proofread_bit = 1u << 16;
  // Reached only without a fitting error annotation, so an error shows even when the bit is set.
  if (n.attr.misc & proofread_bit) return 0;
  return color_word(255, 255, 0, 2);
}

std::uint64_t mode_helper_recon::link_word(const LinkData& l, const NodeData&) {
  return l.in_loop ? color_word(255, 128, 0, 1) : color_word(128, 128, 128, 1);
}

std::uint64_t mode_helper_result::node_word(const NodeData& n) {
  return n.is_root ? type_color(n.type) | color_word(0, 0, 0, 5) : 0;
}

std::uint64_t mode_helper_result::link_word(const LinkData&, const NodeData& child) {
  return type_color(child.type) | color_word(0, 0, 0, 1);
}

namespace {

// One preparation under one mode's rules.
template <class Mode>
class Preparation {
 public:
  Preparation(const NodeTable& nodes, DrawBuffers& out, const Mode& mode) : _nodes(nodes), _out(out), _mode(mode) {}

  void run() {
    print("begin prepare");
    // Puts all links and roots into the extractor before find_ends runs. nverts is then taken
    // before the strips add points of their own.
    node_pass();
    print("after add links");
    pextr.find_ends();
    print("after probe verts");
    _out.nverts = _out.ids.size();
    extract_paths();
    print("after exract");
  }

  std::vector<float> take_colors() { return std::move(_colors.colors); }

 private:
  void node_pass() {
    for (const auto& [id, n] : _nodes) {
      if (!_mode.take_node(n)) continue;
      n.for_each_link([&](const LinkData& l) {
        if (_mode.take_link(l)) pextr.do_insert(id, l.id);
      });
      // Comes before the size test, so a root is an end even in a mode that gives it no marker.
      if (n.is_root) pextr.add_end(id);
      const std::uint64_t word = _mode.node_word(n);
      if (word_size(word) == 0) continue;
      _out.ids.push_back(id);
      _out.points.push_back({n.attr.ipos, _colors.misc_of(word)});
    }
  }

  void extract_paths() {
    std::vector<std::int64_t> path;
    while (pextr.next_path(path)) {
      const std::size_t n = path.size();
      if (path.front() == path.back()) {
        // A closed ring: two strips sharing one vertex.
        TULK_INVARIANT(n >= 4);
        // For the ring a, b, c, a (n = 4, h = 2) the strips are a, b and b, c, a, so each link is
        // drawn once.
        const std::size_t h = n / 2;
        emit(path, 0, h);
        emit(path, h - 1, n);
      } else {
        emit(path, 0, n);
      }
    }
  }

  void emit(const std::vector<std::int64_t>& path, std::size_t s, std::size_t e) {
    const std::size_t k = _out.ids.size();
    for (std::size_t i = s; i < e; ++i) {
      const NodeData& node = _nodes.at(path[i]);
      std::uint32_t misc;
      if (i == s) {
        // No segment ends here: the renderer takes a segment's colour from
        // its second vertex.
        misc = static_cast<std::uint32_t>(path[i] & 3);
      } else {
        const NodeData& prev = _nodes.at(path[i - 1]);
        const LinkData* l = node.find_link(path[i - 1]);
        TULK_INVARIANT(l != nullptr);
        // A path may run either way along a parent link, so the child is the end that names the
        // other as its parent. When neither does, the previous vertex is used.
        const NodeData& child = node.parent == path[i - 1] ? node : prev;
        misc = _colors.misc_of(_mode.link_word(*l, child));
      }
      _out.ids.push_back(path[i]);
      _out.points.push_back({node.attr.ipos, misc});
    }
    // k was read before the loop added points: a strip starting at point 10 gets byte offset 40.
    _out.vfirst.push_back(4 * static_cast<std::uint64_t>(k));
    _out.vcount.push_back(static_cast<std::int32_t>(e - s));
  }

  const NodeTable& _nodes;
  DrawBuffers& _out;
  const Mode& _mode;
  color_helper _colors;
};

// The default Mode{} lives until the end of the caller's full expression, so it outlasts p, which
// keeps only a reference to it.
template <class Mode>
void prepare_as(const NodeTable& nodes, DrawBuffers& out, const Mode& mode = Mode{}) {
  Preparation<Mode> p(nodes, out, mode);
  p.run();
  out.colors = p.take_colors();
}

}  // namespace

void prepare_draw_buffers(std::string_view mode, const NodeTable& nodes, DrawBuffers& out,
                          mode_helper_script* script) {
  TULK_INVARIANT(out.empty());
  std::lock_guard lock(pextr_mtx);
  pextr.refresh();
  // empty() does not look at colors, so an old table passes the check above and would remain after
  // an unknown mode.
  out.colors.clear();
  if (mode == "difference")
    prepare_as<mode_helper_diff>(nodes, out);
  else if (mode == "reconstruction")
    prepare_as<mode_helper_recon>(nodes, out);
  else if (mode == "result")
    prepare_as<mode_helper_result>(nodes, out);
  else if (mode == "script" && script) {
    // A failing script leaves the extractor clean for the next one; the
    // guard releases it.
    try {
      script->ensure_loaded();
      prepare_as<mode_helper_script>(nodes, out, *script);
    } catch (...) {
      pextr.discard();
      throw;
    }
  } else
    print("unknown mode: ", mode);
  TULK_INVARIANT(out.points.size() == out.ids.size() && out.vfirst.size() == out.vcount.size());
  print("sizes: ", out.points.size());
  print("sizes: ", out.ids.size());
  print("sizes: ", out.vfirst.size());
  print("sizes: ", out.vcount.size());
  print("sizes: ", out.nverts);
}

}  // namespace tulk::show
