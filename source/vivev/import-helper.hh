// The SWC import of tulk-vivev (--import, --import-fin): a file read whole
// into an ImportHelper, then cut into add_patch_ pieces, each the nodes of
// the file that follow one seed inside the block of 3 x 3 x 3 cubes of the
// high-definition channel around the seed's cube. A piece is committed
// and numbered before the next one is cut, so later pieces link to the
// committed nodes by their repository ids.
//
//   ImportHelper h;
//   h.read_file(path);                 // "Failed to read swc file.\n<why>"
//   if (fin) h.mark_finished();
//   if (h.todo.empty()) return 0;      // nothing to connect for
//   run_import_pieces(h, channel, peer);
//
// Errors: input the reader accepts but the import cannot place (a misc
// line before its node, a loop partner or parent missing or not yet
// committed) throws tulk::reported_error "cannot import: <reason>" before
// the piece is sent; a refused commit "commit refused by server"; a piece
// asked back more than 3 times "commit retried too often". Pieces committed
// before stay. One thread at a time; DeltaBuilder::finish may run on
// another thread while the owner waits for it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "corelib/swc.hh"

namespace tulk::vivev {

class ImportHelper {
 public:
  struct Node {
    node_attr attr;
    std::int64_t parent = -1;
    // 0 outside a piece; the 1-based index in the piece being built; the
    // repository id once committed.
    node_id id2 = 0;
    std::int32_t state = 0;  // 0 read, 1 placed, 2 committed
  };
  class DeltaBuilder;

  std::unordered_map<std::int64_t, Node> nodes;
  std::unordered_multimap<std::int64_t, std::string> props;
  std::unordered_multimap<std::int64_t, std::int64_t> loops;
  // Node ids in file order; reversed by start() into a stack of seed
  // candidates, -1 where a node went into a piece.
  std::vector<std::int64_t> todo;

  // Type (0..30, else 31) and radius from the node line, bits 16-31 from
  // the word of its "#Tulk!-1=" line.
  void add_node(std::int64_t id, const swc_node& n, misc_attr attached);
  // Every record of the stream; "Failed to read swc file." on a refused
  // line or a read error, with a second line naming the file (name), the
  // line and the reason. ".gz" (exactly) paths are read through gzip.
  void read(std::istream& is, const std::string& name = "input");
  void read_file(const std::string& path);
  // --import-fin: the proofread flag on every node, then finish_terms.
  void mark_finished();
  // "state=end" on every id of degree 1 without a "state" annotation.
  void finish_terms();
  // todo reversed: its back is the file's first node.
  void start();

  Node& node(std::int64_t id, const char* role, std::int64_t of);
};

class ImportHelper::DeltaBuilder {
 public:
  explicit DeltaBuilder(ImportHelper& owner) : _owner(owner) {}

  // Places the seed with its props, its parent link and loop links; its
  // world position.
  std::array<double, 3> init(std::int64_t seed);
  // Adds, in file order, every node whose parent is in the piece or
  // committed, whose loop partners are committed and which lies strictly
  // inside the block of 3 cubes per axis from offset; props sorted.
  void finish(const cube_info& chan, const std::array<std::int32_t, 3>& offset);
  void add_props(node_id index, std::int64_t swc_id);
  void add_link(node_id index, const Node& committed);

  // The piece, with its props sorted by (index, text).
  delta<add_patch_> take();
  // After the commit: the k-th placed node gets first + k - 1.
  void number(node_id first);

  const std::vector<Node*>& new_nodes() const noexcept { return _new_nodes; }

 private:
  void place(std::int64_t swc_id, Node& n, node_id parent_index);

  ImportHelper& _owner;
  delta<add_patch_> _delta;
  std::uint32_t _count = 0;
  std::vector<Node*> _new_nodes;
};

// The corner of the seed's block: cube size x lround((2 v / size - 3) / 2).
std::array<std::int32_t, 3> import_block(const cube_info& chan, const std::array<double, 3>& world);

// What the import needs of its session (the Tracer, or a test's fake).
class import_peer {
 public:
  enum class verdict { accepted, refused, retry };
  struct result {
    verdict v = verdict::refused;
    std::string message;  // a failure that is not the server's verdict
    node_id first = 0;    // accepted: the first new node id
  };

  virtual ~import_peer() = default;
  // Runs the pool task and waits for it.
  virtual void run_task(const std::function<void()>& task) { task(); }
  // Submits the piece and applies what was loaded with it.
  virtual result submit(const delta<add_patch_>& d) = 0;
  // Loads and applies the commits up to the repository's newest.
  virtual void catch_up() = 0;
};

// The delta loop over a started helper; ends when todo is empty.
void run_import_pieces(ImportHelper& h, const cube_info& chan, import_peer& peer);

}  // namespace tulk::vivev
