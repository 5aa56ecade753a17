// Where the tracing loop works next: the close-up cells (three cube sizes
// of the high-definition channel per axis, on a grid of pitch two cube
// sizes, named by the voxel offset of their first voxel), the records of
// the cells voted for, and the max-heap that yields the best one.
//
// A record is reused through a free list chained through its offset; a
// record replaced by a newer one of its cell is marked stale and recycled
// when it comes off the heap. Records of chosen or passed-over cells keep
// their map entry for good, so a cell is examined once per run.
//
// One thread (the tracing loop's); no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "corelib/cube.hh"
#include "fix/graph/edge-model.hh"

namespace tulk::vivev {

using cell_offset = std::array<std::uint32_t, 3>;

// Offsets are multiples of the cube sizes, so a plain XOR of the three
// would send most cells to a few buckets: mix all 96 bits.
struct cell_hash {
  std::size_t operator()(const cell_offset& c) const noexcept {
    std::uint64_t h = (std::uint64_t{c[0]} << 32 | c[1]) * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{c[2]} + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

using cell_set = std::unordered_set<cell_offset, cell_hash>;

struct TaskInfo {
  enum : std::int32_t { candidate = 0, chosen = 1, passed = 2, traced_empty = 3, traced = 4 };

  std::int32_t score = 0;
  std::int32_t carry = 0;
  cell_offset offset{};
  bool stale = false;
  std::int32_t state = candidate;
};

// The cell whose centre lies nearest to a world position, clamped into
// the image (hd: the high-definition channel, its inverse transform set).
cell_offset to_offset(const cube_info& hd, const std::array<double, 3>& pos);
// The world position of a cell's centre voxel.
std::array<double, 3> cell_centre(const cube_info& hd, const cell_offset& c);
// Two cells closer than 3 cube sizes + 4 voxels on every axis.
bool cells_conflict(const cell_offset& a, const cell_offset& b, const std::array<std::uint32_t, 3>& cs);
// The cell of a "traced=x:y:z" log line; none for any other line, and for
// a value lacking y or z.
std::optional<cell_offset> parse_traced(std::string_view line);
// Distance from p to the segment a-b.
double dist_to(const std::array<double, 3>& p, const std::array<double, 3>& a, const std::array<double, 3>& b);

// One loose end's vote: position, direction, weight.
struct loose_end {
  std::array<double, 3> pos;
  std::array<double, 3> dir;
  int weight;
};

// The loose ends of the model, in vertex-table order: vertices with at
// most one edge and neither a "state" nor a ".traced" prop; weight 10
// alone, 15 at an edge's end, pointing away from a point 7 (first end) or
// 6 (last end) steps in, or from the far end of a shorter edge. Throws
// "model inconsistent: <id>" for a vertex whose edge is missing.
std::vector<loose_end> loose_ends(const edge_model::view& v);
// The positions of the vertices with a "root" prop.
std::vector<node_attr> somas(const edge_model::view& v);

class WorkCells {
 public:
  // Orders record indices by score, through the store.
  struct Compare {
    const std::vector<TaskInfo>* store;
    bool operator()(std::uint64_t a, std::uint64_t b) const noexcept { return (*store)[a].score < (*store)[b].score; }
  };

  // Adds weight-scaled votes for the cells around pos + dir.
  void vote(const cube_info& hd, const std::array<double, 3>& pos, const std::array<double, 3>& dir, int weight);
  // Pops until a record whose cell conflicts with none of running; the
  // set-aside ones go back. Frees stale records met on the way.
  std::optional<std::uint64_t> choose(const std::vector<cell_offset>& running, const std::array<std::uint32_t, 3>& cs);
  // Empties the heap: every record still on it is forgotten (map entry
  // and record freed), so the next pass votes afresh.
  void forget_queued();

  TaskInfo& operator[](std::uint64_t i) noexcept { return _pq_store[i]; }
  const TaskInfo& operator[](std::uint64_t i) const noexcept { return _pq_store[i]; }
  // The current record of a cell, if any.
  const TaskInfo* find(const cell_offset& c) const;
  bool queue_empty() const noexcept { return _heap.empty(); }
  std::size_t queued() const noexcept { return _heap.size(); }
  std::size_t records() const noexcept { return _pq_store.size(); }

  // The binary max-heap (ties as a plain sift-up / sift-down leaves them).
  void push(std::uint64_t idx);
  std::uint64_t pop();

 private:
  std::uint64_t new_record(const cell_offset& c, std::int32_t score, std::int32_t carry);
  void free_record(std::uint64_t idx);

  std::vector<TaskInfo> _pq_store;
  std::vector<std::uint64_t> _heap;
  std::unordered_map<cell_offset, std::uint64_t, cell_hash> _cells;
  std::uint64_t _free_head = 0;  // index + 1 of the first free record
};

}  // namespace tulk::vivev
