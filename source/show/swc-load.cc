#include "show/swc-load.hh"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <new>
#include <system_error>
#include <utility>

#include "corelib/print.hh"
#include "show/loop-probe.hh"

namespace tulk::show {
namespace {

bool ends_with_gz(const std::string& path) { return std::filesystem::path(path).extension() == ".gz"; }

}  // namespace

bool marks_root(std::string_view key, std::string_view value) {
  return key == "root" && !value.starts_with("seg");
}

bool differs(NodeData& n) {
  if (n.attr != n.attr0 || n.type != n.type0) return true;
  if (!(n.radius == n.radius0)) return true;  // NaN on either side differs
  if (!(n.dpos.x == 0) || !(n.dpos.y == 0) || !(n.dpos.z == 0)) return true;
  std::sort(n.annots.begin(), n.annots.end());
  std::sort(n.annots0.begin(), n.annots0.end());
  return n.annots != n.annots0;
}

SwcLoader::SwcLoader(NodeTable& nodes, bool with_reference) : _nodes(nodes), _have_reference(with_reference) {
  _nodes.get_allocator().on_new_block([this](void* start, std::size_t bytes) {
    try {
      _prefault.add(start, bytes);
    } catch (const std::bad_alloc&) {
      // Only slower: the pages fault in as they are written.
    }
  });
}

SwcLoader::~SwcLoader() { _nodes.get_allocator().on_new_block({}); }

void SwcLoader::reserve_for(const std::vector<std::string>& files) {
  std::size_t more = 0;
  for (const std::string& f : files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(f, ec);
    if (!ec && !ends_with_gz(f)) more += static_cast<std::size_t>(size / 24);
  }
  _nodes.reserve(_nodes.size() + more);
}

void SwcLoader::read_file(const std::string& path, bool reference) {
  _last = nullptr;
  _path = path;
  _reference = reference;
  _gzip = ends_with_gz(path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw load_failure(path, "is a folder, not an SWC file");
  // Large reads: the files run to gigabytes, the parser is the slow part.
  std::vector<char> buffer(std::size_t{1} << 18);
  std::ifstream file;
  file.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  file.open(path, std::ios::binary);
  if (!file.is_open()) throw load_failure(path, str_glue("cannot open: ", std::strerror(errno)).str());
  if (!_gzip) {
    read_records(file);
    return;
  }
  // An empty file is no gzip member either.
  if (file.peek() == std::char_traits<char>::eof()) throw load_failure(path, "not valid gzip data");
  namespace io = boost::iostreams;
  io::filtering_istream in;
  in.push(io::gzip_decompressor(15, 4096));
  in.push(file);
  try {
    read_records(in);
  } catch (const io::gzip_error&) {
    throw load_failure(path, "not valid gzip data");
  } catch (const io::zlib_error&) {
    throw load_failure(path, "not valid gzip data");
  }
}

void SwcLoader::read_records(std::istream& is) {
  swc_input reader(is);
  while (reader.read()) {
    switch (reader.kind()) {
      case swc_input::tags::node:
        on_node(reader);
        break;
      case swc_input::tags::misc_attr:
        on_attr(reader.id(), reader.attr());
        break;
      case swc_input::tags::annot:
        on_annot(reader);
        break;
      case swc_input::tags::loop:
        add_link(_nodes.at(reader.id()), reader.id2());
        _walk_needed = _walk_needed || !_reference;
        break;
      default:
        break;
    }
  }
  if (!reader.at_eof()) throw load_failure(_path, stop_reason(reader));
  settle_pending();
}

void SwcLoader::settle_pending() {
  if (!_pending) return;
  NodeData& n = *std::exchange(_pending, nullptr);
  // differs() sorts annotation lists; sorted too early, a later change of
  // the node would leave them in another order than one final comparison.
  if (n.annots.empty() && n.annots0.empty())
    n.state = differs(n) ? DiffState::Chg : DiffState::Eq;
  else
    _recheck.push_back(&n);
}

std::string SwcLoader::stop_reason(const swc_input& reader) const {
  if (reader.state() == swc_input::_buf_error) return _gzip ? "not valid gzip data" : "cannot read the file";
  // The reader says "line <n>, column <c>: <why>"; the line comes first.
  std::string why = reader.error();
  const std::string prefix = str_glue("line ", reader.line_no(), ", ").str();
  if (why.starts_with(prefix)) why.erase(0, prefix.size());
  if (why.empty()) why = "refused";
  return str_glue("line ", reader.line_no(), ": ", why).str();
}

void SwcLoader::on_node(const swc_input& reader) {
  settle_pending();
  const swc_node& r = reader.node();
  node_attr attr(r.x, r.y, r.z);
  attr.misc = reader.attr();
  auto [it, added] = _nodes.try_emplace(r.id);
  NodeData& n = it->second;
  if (!_reference || added) {
    if (!added) throw load_failure(_path, "dup node");
    n.state = _reference ? DiffState::Del : _have_reference ? DiffState::Add : DiffState::Eq;
    n.attr = attr;
    n.type = r.type;
    n.radius = r.radius;
    n.pos = {r.x, r.y, r.z};
    n.id = r.id;
  } else {
    if (n.state != DiffState::Add) throw load_failure(_path, "dup node");
    n.state = DiffState::Eq;
    n.attr0 = attr;
    n.type0 = r.type;
    n.radius0 = r.radius;
    n.dpos = {r.x - n.pos.x, r.y - n.pos.y, r.z - n.pos.z};
    _pending = &n;
  }
  // Only finite coordinates can be framed: one infinite one would leave
  // the view nothing to show.
  for (int i = 0; i < 3; ++i)
    if (const double v = i == 0 ? r.x : i == 1 ? r.y : r.z; std::isfinite(v)) {
      _min[i] = std::min(_min[i], v);
      _max[i] = std::max(_max[i], v);
    }
  // A shown node under a marked root gets what a walk from that root
  // would give it. A tree's root gets its parent -1 at once, and its root
  // id when marked.
  if (r.par_id != par_idx_null) {
    const NodeData& parent = add_link(n, r.par_id, added && r.par_id != r.id);
    if (!_reference && parent.root_id != -1) {
      n.parent = r.par_id;
      n.root_id = parent.root_id;
      n.from_reading = true;
    }
  } else if (!_reference) {
    n.parent = -1;
    _tree_roots.push_back(&n);
  }
  _last = &n;
}

void SwcLoader::on_attr(std::int64_t id, misc_attr word) {
  NodeData& n = _nodes.at(id);
  if (!_reference) {
    n.attr.misc = word;
    return;
  }
  n.attr0.misc = word;
  if (&n != _pending) _recheck.push_back(&n);
}

void SwcLoader::on_annot(const swc_input& reader) {
  const std::string_view key = reader.annot_key();
  if (key.starts_with('.')) return;
  const std::string_view value = reader.annot_value();
  // The text from the key to the end of the line: "key" or "key=value".
  const std::string_view text(key.data(), static_cast<std::size_t>(value.data() + value.size() - key.data()));
  NodeData& n = _nodes.at(reader.id());
  if (_reference) {
    n.annots0.emplace_back(text);
    if (&n != _pending) _recheck.push_back(&n);
  } else {
    n.annots.emplace_back(text);
    if (marks_root(key, value) && !n.is_root) {
      n.is_root = true;
      _roots.push_back(n.id);
      // Children read before the mark did not get its id.
      if (n.parent == -1 && n.link_count() == 0) {
        n.root_id = n.id;
        n.from_reading = true;
      } else {
        _walk_needed = true;
      }
    }
  }
}

NodeData& SwcLoader::add_link(NodeData& a, std::int64_t b_id, bool fresh) {
  // Files mostly list a node right after its parent: no lookup then.
  NodeData& b = _last && _last->id == b_id ? *_last : _nodes.at(b_id);
  add_link_side(a, b, fresh);
  add_link_side(b, a, fresh);
  return b;
}

void SwcLoader::add_link_side(NodeData& from, NodeData& to, bool fresh) {
  // A soma's thousands of children: no look-up among its links for each.
  auto [link, added] = fresh ? std::pair{&from.link_add(to.id), true} : from.link_ins(to.id);
  if (added) {
    link->id = to.id;
    from.note_other(*link, to);
    link->state = _reference ? DiffState::Del : _have_reference ? DiffState::Add : DiffState::Eq;
  } else if (_reference && link->state == DiffState::Add) {
    link->state = DiffState::Eq;
  } else {
    throw load_failure(_path, "dup link");
  }
}

void SwcLoader::compare() {
  settle_pending();
  // Each with its final data; one listed twice ends the same.
  for (NodeData* n : _recheck)
    if (n->state == DiffState::Eq || n->state == DiffState::Chg)
      n->state = differs(*n) ? DiffState::Chg : DiffState::Eq;
  _recheck.clear();
}

int SwcLoader::probe_loops() {
  // Links of the reference files alone are Del, never walked; those it
  // shares with the shown files stay walked.
  int loops = 0;
  if (_walk_needed) {
    // Noted only under roots marked in time, whose trees the walk reaches
    // in full: it redoes every node noted.
    loops = show::probe_loops(_nodes, _roots);
  } else {
    print("handle loop begin");  // as a walk's
    print("handle loop finished");
  }
  // Roots no walk reached keep a fresh node's parent.
  for (NodeData* n : _tree_roots)
    if (n->root_id == -1) n->parent = 0;
  return loops;
}

DataBounds SwcLoader::bounds() const {
  DataBounds b;
  // An axis without a finite coordinate (no node at all, say) is centred
  // at the origin.
  for (int i = 0; i < 3; ++i)
    if (_min[i] <= _max[i]) {
      b.center[i] = (_min[i] + _max[i]) / 2;
      b.extent = std::max(b.extent, _max[i] - _min[i]);
    }
  b.step_base = b.extent / 10000;
  return b;
}

}  // namespace tulk::show
