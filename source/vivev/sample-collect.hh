// The labelled patches of --sample: a walk along the reconstruction's
// edges that picks blocks of the high-definition channel around its points
// and labels patches cut from each block's close-up cube:
//   1  a point on a neurite that no other neurite comes near (> 3),
//   0  a point with another neurite within 2.5,
//  -1  a random point at least 1.5 from every traced segment.
// A point's node is sampled once; the three classes are balanced (at most
// 5 x the smallest + 1000 each) once 300000 samples are held, and the walk
// ends when at least that many remain.
//
//   SampleCollector sc(hd_info);        // inverse transform computed
//   sc.start(view);                     // under the model's read lock
//   while (!sc.done()) {
//     if (auto b = sc.next_block(view)) { load the close-up cube at *b; sc.sample_block(cube); }
//   }
//
// Errors: std::runtime_error "unsupported cube type" (voxels not 16-bit
// unsigned), "failed to compress and decompress" (a patch whose gzip form
// does not inflate), "... 2" (one that inflates to other values). The
// seeds are fixed: a model and its image give the same samples every run.
// The model must not change from start() on (the collector keeps a grid of
// its points). One thread calls; sample_block makes its patches on helper threads that
// end before it returns. The view must stay locked from next_block to
// sample_block.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corelib/cube.hh"
#include "fix/graph/edge-model.hh"
#include "vivev/sample-file.hh"
#include "vivev/work-cells.hh"

namespace tulk::vivev {

using vec3d = std::array<double, 3>;

// One point of the reconstruction near the current block.
struct NodeInfo {
  std::uint32_t edge = 0;  // 0: a background point
  std::uint32_t index = 0;
  node_id node = 0;
  vec3d pos{};
  std::int32_t label = 0;
  vec3d next{};  // the edge's following point; pos at its last
};

// Counts of labels -1, 0 and 1.
using label_counts = std::array<std::uint32_t, 3>;

// Shuffles samples, then drops samples of the classes above 5 x the
// smallest + 1000, walking from the back (the last sample takes a dropped
// one's place), until no class is above it.
void balance_samples(std::vector<trace::CompressedSample>& samples, label_counts& counts, std::mt19937& g);

class SampleCollector {
 public:
  static constexpr double kCollectReach = 200;  // points collected around a block centre
  static constexpr double kSampleReach = 150;   // points sampled or marked used
  static constexpr std::size_t kMinPoints = 500, kMaxPoints = 5000;
  static constexpr double kCrowded = 2.5;  // another neurite nearer: label 0
  static constexpr double kAlone = 3;      // none nearer: label 1
  static constexpr double kClear = 1.5;    // background points keep this off every segment
  static constexpr double kJitter = 15;    // background points lie within this of a point
  static constexpr std::size_t kEnough = 300000;
  static constexpr std::uint32_t kSeed = 5489;
  // Patch margins inside the close-up cube: x and y, z.
  static constexpr std::uint32_t kMarginXY = 25, kMarginZ = 9;

  // How a block's points are found: on a grid of the model's points made
  // by start(), or by a scan of every point (the same list, for tests).
  enum class point_search { grid, full_scan };

  // threads: at most this many make a block's patches (0: one per core).
  explicit SampleCollector(const cube_info& hd, unsigned threads = 0, point_search how = point_search::grid);

  // The edge list: every edge by point count, shuffled.
  void start(const edge_model::view& v);
  bool done() const noexcept { return _edges.empty() || _full; }
  // The next block to sample, or none when this pass found nothing to load
  // (an edge used up, or a block with too few or too many points).
  std::optional<cell_offset> next_block(const edge_model::view& v);
  const vec3d& centre() const noexcept { return _centre; }
  // Labels and stores the patches of the block that next_block chose.
  void sample_block(const cube& closeup, const cell_offset& offset);

  const std::vector<trace::CompressedSample>& samples() const noexcept { return _samples; }
  std::vector<trace::CompressedSample>& samples() noexcept { return _samples; }
  const label_counts& counts() const noexcept { return _counts; }
  // The edge list's (edge id, cursor) pairs; the last is worked on.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges() const noexcept { return _edges; }
  bool used(node_id n) const { return _used.count(n) != 0; }

 private:
  // The point's voxel inside the close-up cube with the patch margins and
  // within kSampleReach of the centre; none otherwise.
  std::optional<std::array<std::uint32_t, 3>> inside(const vec3d& p, const cube& c, const cell_offset& o) const;
  // Nearest segment of the collected points, those of edge `skip` left out.
  double nearest_segment(const vec3d& p, std::uint32_t skip) const;
  void choose_points(const cube& c, const cell_offset& o);
  void add_background(const cube& c, const cell_offset& o, std::size_t attempts);
  trace::CompressedSample make_sample(const cube& c, const cell_offset& o, const NodeInfo& p,
                                      std::vector<float>& patch, std::vector<float>& back) const;
  void store_patches(const cube& c, const cell_offset& o);
  // _collected: every point within kCollectReach of the centre, in
  // edge-table order, then polyline order.
  void collect_points(const edge_model::view& v);
  void add_point(std::uint32_t id, const edge_model::edge& e, std::size_t k);

  // A helper thread is worth it for this many patches.
  static constexpr std::size_t kPatchesPerThread = 8;

  const cube_info& _hd;
  const unsigned _threads;
  const point_search _how;
  // The grid: cells of kCollectReach per axis; each point as (rank of its
  // edge in table order, index), the edges by rank.
  struct point_ref {
    std::uint32_t rank, index;
    bool operator<(const point_ref& o) const noexcept { return rank != o.rank ? rank < o.rank : index < o.index; }
  };
  std::unordered_map<std::uint64_t, std::vector<point_ref>> _grid;
  std::vector<std::pair<std::uint32_t, const edge_model::edge*>> _ranked;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> _edges;
  std::mt19937 _engine{kSeed};
  std::unordered_set<node_id> _used;
  std::vector<trace::CompressedSample> _samples;
  label_counts _counts{};
  bool _full = false;
  // The current block.
  vec3d _centre{};
  std::vector<NodeInfo> _collected;
  std::vector<NodeInfo> _chosen;
};

}  // namespace tulk::vivev
