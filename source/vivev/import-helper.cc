#include "vivev/import-helper.hh"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <boost/iostreams/device/file.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "corelib/swc-data.hh"

namespace tulk::vivev {

namespace {

[[noreturn]] void cannot_import(const std::string& why) { throw reported_error("cannot import: " + why); }

// why: the reason's line, naming the file.
[[noreturn]] void read_failed(const std::string& why) {
  throw std::runtime_error(swc_unreadable_message("Failed to read swc file.", why));
}

// Accepts "state" and "state=end" but not "states".
bool is_state_key(const std::string& text) {
  return text.starts_with("state") && (text.size() == 5 || text[5] == '=');
}

// The model keeps coordinates in fixed point: beyond its range they would
// turn into infinities, and the server would hold what the file did not say.
bool representable(const swc_node& n) {
  const auto fits = [](double v) { return std::isfinite(v) && std::abs(v) < coord_code::limit; };
  return fits(n.x) && fits(n.y) && fits(n.z) && std::isfinite(n.radius);
}

constexpr std::int64_t NONE = -1;
// Retries come on top of the first try, so a piece is submitted at most four times.
constexpr int MAX_RETRIES = 3;

}  // namespace

// The low five bits of misc hold the type, and types above 30 share the value 31, so 42 is stored
// as 31. The other bits come from attached, except those under misc_radius_mask, which are written
// last from the node's own radius.
void ImportHelper::add_node(std::int64_t id, const swc_node& n, misc_attr attached) {
  const auto t = static_cast<std::uint32_t>(n.type);
  Node node;
  node.attr.misc = (t <= 30 ? t : 31u) | (attached & ~misc_attr{0x1f});
  node.attr.pos({n.x, n.y, n.z});
  node.attr.misc = (node.attr.misc & ~misc_radius_mask) | radius_code::enc(n.radius);
  node.parent = n.par_id;
  if (!nodes.emplace(id, node).second) cannot_import(_printToString("node ", id, " given twice"));
  todo.push_back(id);
}

void ImportHelper::read(std::istream& is, const std::string& name) {
  swc_input in(is);
  try {
    while (in.read()) {
      switch (in.kind()) {
        case swc_input::tags::node:
          if (!representable(in.node()))
            read_failed(str_glue(name, ": line ", in.line_no(), ": node ", in.id(),
                                 " has a position or radius the model cannot hold (not a finite number, or a "
                                 "coordinate beyond +-",
                                 static_cast<long long>(coord_code::limit), ")")
                            .str());
          add_node(in.id(), in.node(), in.attr());
          break;
        case swc_input::tags::misc_attr: {
          const auto it = nodes.find(in.id());
          if (it == nodes.end()) cannot_import(_printToString("misc line before node ", in.id()));
          // Replaces the whole word, type and radius included. A misc line read after
          // mark_finished() would therefore wipe the examined flag.
          it->second.attr.misc = in.attr();
          break;
        }
        case swc_input::tags::annot: {
          if (in.annot_key().starts_with('.')) break;
          std::string text(in.annot_key());
          if (!in.annot_value().empty()) text.append("=").append(in.annot_value());
          // Kept by id without a lookup, so an annotation may come before its node, unlike a misc
          // line.
          props.emplace(in.id(), std::move(text));
          break;
        }
        // Stored under the first id only: the link is made when that node is placed, and the
        // second must be committed by then.
        case swc_input::tags::loop: loops.emplace(in.id(), in.id2()); break;
        default: break;
      }
    }
  } catch (const std::ios_base::failure& e) {
    read_failed(str_glue(name, ": line ", in.line_no(), ": the file cannot be read (", e.what(), ")").str());
  }
  // read() returns false at the end and on a malformed line alike; at_eof() tells the two apart.
  if (!in.at_eof()) read_failed(str_glue(name, ": ", in.error()).str());
}

void ImportHelper::read_file(const std::string& path) {
  namespace io = boost::iostreams;
  const auto cannot_open = [&](int e) {
    read_failed(str_glue(path, ": cannot be opened", e ? ": " + std::generic_category().message(e) : std::string())
                    .str());
  };
  try {
    // Cleared so that a failed open does not report an older error; if it stays 0 the message
    // gives no reason.
    errno = 0;
    if (path.size() > 3 && path.ends_with(".gz")) {
      io::file_source src(path, std::ios::binary);
      if (!src.is_open()) cannot_open(errno);
      io::filtering_istream in;
      // The source goes in last because it completes the chain; the filter must already be in
      // place.
      in.push(io::gzip_decompressor());
      in.push(src);
      read(in, path);
    } else {
      std::ifstream in(path, std::ios::binary);
      if (!in) cannot_open(errno);
      read(in, path);
    }
  } catch (const io::gzip_error& e) {
    read_failed(str_glue(path, ": not gzip data or damaged (", e.what(), ")").str());
  }
}

void ImportHelper::mark_finished() {
  for (auto& [id, n] : nodes) n.attr.misc |= misc_examined;
  finish_terms();
}

// Marks the tips of the reconstruction. Parent links and loops both add to a node's degree, and
// degree 1 is a tip: in the chain 1-2-3 nodes 1 and 3 get "state=end", but a loop between 3 and 1
// raises them to 2 and neither does. An existing state annotation is left alone, and an isolated
// node has no entry in degree.
void ImportHelper::finish_terms() {
  std::unordered_map<std::int64_t, std::uint32_t> degree;
  for (const auto& [a, b] : loops) {
    ++degree[a];
    ++degree[b];
  }
  for (const auto& [id, n] : nodes)
    if (n.parent != NONE) {
      ++degree[id];
      ++degree[n.parent];
    }
  for (const auto& [id, d] : degree) {
    if (d != 1) continue;
    const auto [b, e] = props.equal_range(id);
    if (std::none_of(b, e, [](const auto& p) { return is_state_key(p.second); })) props.emplace(id, "state=end");
  }
}

void ImportHelper::start() { std::reverse(todo.begin(), todo.end()); }

// role and of only shape the message, as in "parent 7 of node 9 missing".
ImportHelper::Node& ImportHelper::node(std::int64_t id, const char* role, std::int64_t of) {
  const auto it = nodes.find(id);
  if (it == nodes.end()) cannot_import(_printToString(role, " ", id, " of node ", of, " missing"));
  return it->second;
}

// The result is the low corner, in voxels, from which finish() measures its region.
std::array<std::int32_t, 3> import_block(const cube_info& chan, const std::array<double, 3>& world) {
  return chan.to_offseti(world, true);
}

// DeltaBuilder

void ImportHelper::DeltaBuilder::place(std::int64_t swc_id, Node& n, node_id parent_index) {
  TULK_INVARIANT(n.id2==0&&n.state==0);
  _delta.nodes.emplace_back(n.attr, parent_index);
  n.id2 = ++_count;
  n.state = 1;
  _new_nodes.push_back(&n);
  add_props(n.id2, swc_id);
}

// Starts the piece with its seed. The parent and all loop partners must have been committed by
// earlier pieces, and this is checked before place(), so a throw leaves the seed unplaced.
std::array<double, 3> ImportHelper::DeltaBuilder::init(std::int64_t seed) {
  print("seed: ", seed);
  Node& s = _owner.node(seed, "seed", seed);
  if (s.id2 != 0 || s.state != 0) cannot_import(_printToString("node ", seed, " placed twice"));
  // Everything the seed links to must exist before the piece is sent.
  Node* parent = nullptr;
  if (s.parent != NONE) {
    parent = &_owner.node(s.parent, "parent", seed);
    if (parent->state != 2) cannot_import(_printToString("parent ", s.parent, " of node ", seed, " not committed"));
  }
  const auto [lb, le] = _owner.loops.equal_range(seed);
  for (auto it = lb; it != le; ++it)
    if (_owner.node(it->second, "loop partner", seed).state != 2)
      cannot_import(_printToString("loop partner ", it->second, " of node ", seed, " not committed"));
  place(seed, s, 0);
  const node_id index = s.id2;
  if (parent) add_link(index, *parent);
  for (auto it = lb; it != le; ++it) add_link(index, _owner.nodes.at(it->second));
  return {s.attr.x(), s.attr.y(), s.attr.z()};
}

// Adds the unplaced nodes that lie near the seed and whose links can already be resolved. The
// region is three cubes wide on each axis with both bounds excluded: with offset 0 and a cube size
// of 128, truncated positions 1 to 383 pass. The seed itself is not tested.
void ImportHelper::DeltaBuilder::finish(const cube_info& chan, const std::array<std::int32_t, 3>& offset) {
  const auto inside = [&](const node_attr& a) {
    const auto v = chan.xform.to_voxel({a.x(), a.y(), a.z()});
    for (std::size_t k = 0; k < 3; ++k) {
      const double c = std::trunc(v[k]);
      const double lo = offset[k], hi = lo + 3.0 * chan.cube_sizes[k];
      if (!(lo < c && c < hi)) return false;
    }
    return true;
  };
  auto& todo = _owner.todo;
  // Walks from the back, in file order, so a child listed after its parent can join in the same
  // pass. One listed before it waits for a later piece.
  for (auto ti = todo.rbegin(); ti != todo.rend(); ++ti) {
    const std::int64_t id = *ti;
    if (id == NONE) continue;
    const auto nit = _owner.nodes.find(id);
    if (nit == _owner.nodes.end()) continue;  // refused when it comes up as a seed
    Node& n = nit->second;
    node_id parent_index = 0;
    Node* link_parent = nullptr;
    if (n.parent != NONE) {
      const auto pit = _owner.nodes.find(n.parent);
      if (pit == _owner.nodes.end() || pit->second.state == 0) continue;
      // A parent in this piece is named by its index; a committed one needs a link instead.
      if (pit->second.state == 1)
        parent_index = pit->second.id2;
      else
        link_parent = &pit->second;
    }
    const auto [lb, le] = _owner.loops.equal_range(id);
    // A partner in this same piece is not enough, since add_link() needs its final id.
    const bool partners_committed = std::all_of(lb, le, [&](const auto& l) {
      const auto it = _owner.nodes.find(l.second);
      return it != _owner.nodes.end() && it->second.state == 2;
    });
    if (!partners_committed || !inside(n.attr)) continue;
    place(id, n, parent_index);
    *ti = NONE;
    const node_id index = n.id2;
    if (link_parent) add_link(index, *link_parent);
    for (auto it = lb; it != le; ++it) add_link(index, _owner.nodes.at(it->second));
  }
  std::sort(_delta.props.begin(), _delta.props.end());
}

void ImportHelper::DeltaBuilder::add_props(node_id index, std::int64_t swc_id) {
  const auto [b, e] = _owner.props.equal_range(swc_id);
  for (auto it = b; it != e; ++it) _delta.props.emplace_back(index, it->second);
}

// Ties a piece to a committed node through an extra empty node. If the seed has index 1 and its
// parent has id 57, the extra node gets index 2 with parent 1, and the link joins 2 to 57.
void ImportHelper::DeltaBuilder::add_link(node_id index, const Node& committed) {
  TULK_INVARIANT(committed.state==2&&committed.id2!=0);
  _delta.nodes.emplace_back(node_attr{}, index);
  ++_count;
  _delta.links.emplace_back(_count, link_id{committed.id2, 0});
}

delta<add_patch_> ImportHelper::DeltaBuilder::take() {
  TULK_INVARIANT(!_delta.nodes.empty());
  std::sort(_delta.props.begin(), _delta.props.end());
  return std::move(_delta);
}

// Gives the placed nodes consecutive ids from first, in the order they were placed; the extra link
// nodes are not counted. With first 100, a seed at index 1, a link node at 2 and a node at 3, the
// ids are 100 for the seed and 101 for the other.
void ImportHelper::DeltaBuilder::number(node_id first) {
  for (std::size_t k = 0; k < _new_nodes.size(); ++k) {
    Node& n = *_new_nodes[k];
    TULK_INVARIANT(n.id2!=0&&n.state==1);
    n.id2 = static_cast<node_id>(first + k);
    n.state = 2;
  }
}

// The delta loop.

void run_import_pieces(ImportHelper& h, const cube_info& chan, import_peer& peer) {
  while (!h.todo.empty()) {
    const std::int64_t seed = h.todo.back();
    h.todo.pop_back();
    // Already sent as part of an earlier piece.
    if (seed == NONE) continue;
    ImportHelper::DeltaBuilder b(h);
    const auto pos = b.init(seed);
    const auto offset = import_block(chan, pos);
    std::fprintf(stderr, "%d %d %d\n", offset[0], offset[1], offset[2]);
    peer.run_task([&] { b.finish(chan, offset); });
    const delta<add_patch_> piece = b.take();
    import_peer::result res;
    for (int attempt = 0;; ++attempt) {
      res = peer.submit(piece);
      if (res.v == import_peer::verdict::accepted) break;
      // A message ends the import whatever the verdict was, unless the piece was accepted.
      if (!res.message.empty()) throw reported_error("failed to commit: " + res.message);
      if (res.v == import_peer::verdict::refused) throw reported_error("commit refused by server");
      if (attempt == MAX_RETRIES) throw reported_error("commit retried too often");
    }
    // Must come before the next seed, whose init() accepts only neighbours in state 2.
    b.number(res.first);
    peer.catch_up();
  }
}

}  // namespace tulk::vivev
