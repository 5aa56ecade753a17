/*
 * Turns traced edges and image cubes into compressed, labelled patches. start orders the edges and
 * indexes their points; next_block moves a cursor along the last edge and fills _centre and
 * _collected, which sample_block then reads, so both calls must concern the same block.
 * sample_block picks the points, adds background ones, compresses the patches in parallel and
 * balances the classes once enough are held. One seeded engine feeds each random step in a fixed
 * order, so an added or moved draw changes the samples that follow.
 */
#include "vivev/sample-collect.hh"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "corelib/print.hh"
#include "vivev/sample-random.hh"
#include "vivev/sample-zlib.hh"
#include "vivev/trace-interfaces.hh"

namespace tulk::vivev {
namespace {

constexpr std::size_t kLimitFactor = 5, kLimitExtra = 1000;

double distance(const vec3d& a, const vec3d& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

vec3d position(const node_attr& a) { return {a.x(), a.y(), a.z()}; }

// The grid cell of a coordinate, and the key of a cell; cells far outside
// any image share the outermost ones.
std::int64_t grid_cell(double v) {
  return static_cast<std::int64_t>(std::floor(std::clamp(v, -1e12, 1e12) / SampleCollector::kCollectReach));
}
// Keeps the low 21 bits per axis, so cell -1 becomes 0x1fffff and cells 2^21 apart share a key.
// Such a collision only adds candidates, which add_point rejects by distance.
std::uint64_t grid_key(std::int64_t x, std::int64_t y, std::int64_t z) {
  const auto part = [](std::int64_t c) { return static_cast<std::uint64_t>(c) & 0x1fffff; };
  return part(x) << 42 | part(y) << 21 | part(z);
}

std::size_t class_of(std::int32_t label) { return static_cast<std::size_t>(label + 1); }

}  // namespace

// counts must agree with samples. The limit is fixed at the start: counts of 100, 2000 and 400
// give 5 x 100 + 1000 = 1500, so 500 samples of label 0 go.
void balance_samples(std::vector<trace::CompressedSample>& samples, label_counts& counts, std::mt19937& g) {
  trace::shuffle_samples(samples, g);
  const std::uint64_t limit = kLimitFactor * std::uint64_t{*std::min_element(counts.begin(), counts.end())} + kLimitExtra;
  auto over = [&] { return std::any_of(counts.begin(), counts.end(), [&](std::uint32_t n) { return n > limit; }); };
  for (std::size_t i = samples.size(); i-- > 0 && over();) {
    std::uint32_t& n = counts[class_of(samples[i].label)];
    if (n <= limit) continue;
    // The sample moved in comes from behind i, so the walk has already looked at it and kept it.
    if (i + 1 != samples.size()) samples[i] = std::move(samples.back());
    samples.pop_back();
    --n;
  }
}

// Keeps a reference to hd, which must outlive the collector.
SampleCollector::SampleCollector(const cube_info& hd, unsigned threads, point_search how)
    : _hd(hd), _threads(threads ? threads : std::max(1u, std::thread::hardware_concurrency())), _how(how) {}

void SampleCollector::start(const edge_model::view& v) {
  _edges.clear();
  for (const auto& [id, e] : v._edges) _edges.emplace_back(id, static_cast<std::uint32_t>(e.nodes.size()));
  std::stable_sort(_edges.begin(), _edges.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  _engine.seed(kSeed);
  trace::shuffle_samples(_edges, _engine);
  // The point count was needed just for the sort; from here on second is the index of the next
  // point to try.
  for (auto& e : _edges) e.second = 0;
  // Seeding again makes the later draws independent of how many the edge shuffle took.
  _engine.seed(kSeed);
  _grid.clear();
  _ranked.clear();
  if (_how == point_search::grid) {
    for (const auto& [id, e] : v._edges) {
      const auto rank = static_cast<std::uint32_t>(_ranked.size());
      _ranked.emplace_back(id, &e);
      for (std::size_t k = 0; k < e.points.size(); ++k) {
        const node_attr& p = e.points[k];
        _grid[grid_key(grid_cell(p.x()), grid_cell(p.y()), grid_cell(p.z()))].push_back(
            {rank, static_cast<std::uint32_t>(k)});
      }
    }
  }
  _used.clear();
  _samples.clear();
  _counts = {};
  _full = false;
}

// Needs a non-empty edge list, so done() must be false.
std::optional<cell_offset> SampleCollector::next_block(const edge_model::view& v) {
  auto& [edge_id, cursor] = _edges.back();
  const auto found = v._edges.find(edge_id);
  std::size_t i = cursor;
  if (found != v._edges.end())
    while (i < found->second.nodes.size() && used(found->second.nodes[i])) ++i;
  if (found == v._edges.end() || i >= found->second.nodes.size()) {
    _edges.pop_back();
    return std::nullopt;
  }
  cursor = static_cast<std::uint32_t>(i + 1);
  const cell_offset block = to_offset(_hd, position(found->second.points[i]));
  _centre = cell_centre(_hd, block);

  collect_points(v);
  if (_collected.size() < kMinPoints || _collected.size() >= kMaxPoints) {
    // Marking the nodes near the centre of a rejected block keeps later passes from centring on
    // them again.
    for (const NodeInfo& p : _collected)
      if (distance(p.pos, _centre) < kSampleReach) _used.insert(p.node);
    return std::nullopt;
  }
  return block;
}

void SampleCollector::add_point(std::uint32_t id, const edge_model::edge& e, std::size_t k) {
  const vec3d p = position(e.points[k]);
  if (!(distance(p, _centre) < kCollectReach)) return;
  const vec3d next = k + 1 < e.points.size() ? position(e.points[k + 1]) : p;
  _collected.push_back({id, static_cast<std::uint32_t>(k), e.nodes[k], p, 0, next});
}

void SampleCollector::collect_points(const edge_model::view& v) {
  _collected.clear();
  if (_how == point_search::full_scan) {
    for (const auto& [id, e] : v._edges)
      for (std::size_t k = 0; k < e.points.size(); ++k) add_point(id, e, k);
    return;
  }
  // A centre the transform overflowed to NaN has no point within reach
  // (and no grid cell).
  if (std::isnan(_centre[0]) || std::isnan(_centre[1]) || std::isnan(_centre[2])) return;
  // The cells around the centre's hold every point within reach; sorted,
  // they come in the order of the scan.
  std::vector<point_ref> near;
  // A cell is as wide as the reach, so one cell on either side is enough: a centre at x = 410 lies
  // in cell 2, and cells 1 to 3 span 200 to 800 while the reach spans 210 to 610.
  const std::int64_t cx = grid_cell(_centre[0]), cy = grid_cell(_centre[1]), cz = grid_cell(_centre[2]);
  for (std::int64_t x = cx - 1; x <= cx + 1; ++x)
    for (std::int64_t y = cy - 1; y <= cy + 1; ++y)
      for (std::int64_t z = cz - 1; z <= cz + 1; ++z)
        if (const auto at = _grid.find(grid_key(x, y, z)); at != _grid.end())
          near.insert(near.end(), at->second.begin(), at->second.end());
  std::sort(near.begin(), near.end());
  for (const point_ref& r : near) add_point(_ranked[r.rank].first, *_ranked[r.rank].second, r.index);
}

std::optional<std::array<std::uint32_t, 3>> SampleCollector::inside(const vec3d& p, const cube& c,
                                                                    const cell_offset& o) const {
  const vec3d v = _hd.xform.to_voxel(p);
  const auto sizes = c.sizes();
  std::array<std::uint32_t, 3> out;
  for (std::size_t a = 0; a < 3; ++a) {
    // Signed: a point before the image's first voxel is outside, not far
    // beyond its last.
    if (!(std::abs(v[a]) < 1e15)) return std::nullopt;
    const auto x = static_cast<std::int64_t>(v[a]);
    // With an offset of 1000, a size of 100 and a margin of 25, x may be 1025 to 1074, which gives
    // 25 to 74 in out.
    const std::int64_t margin = a < 2 ? kMarginXY : kMarginZ;
    if (!(std::int64_t{o[a]} + margin <= x && x + margin < std::int64_t{o[a]} + sizes[a])) return std::nullopt;
    out[a] = static_cast<std::uint32_t>(x - o[a]);
  }
  if (distance(p, _centre) > kSampleReach) return std::nullopt;
  return out;
}

// Infinity when no other edge was collected, which choose_points takes as label 1.
double SampleCollector::nearest_segment(const vec3d& p, std::uint32_t skip) const {
  double best = std::numeric_limits<double>::infinity();
  for (const NodeInfo& q : _collected)
    if (q.edge != skip) best = std::min(best, dist_to(p, q.pos, q.next));
  return best;
}

void SampleCollector::choose_points(const cube& c, const cell_offset& o) {
  for (const NodeInfo& p : _collected) {
    if (used(p.node) || !inside(p.pos, c, o)) continue;
    // Marked before the distance is judged, so a node between 2.5 and 3 gets no label and is not
    // tried again; points outside the cube stay unmarked for a later block.
    _used.insert(p.node);
    const double d = nearest_segment(p.pos, p.edge);
    if (d >= kCrowded && d <= kAlone) continue;
    NodeInfo chosen = p;
    chosen.label = d < kCrowded ? 0 : 1;
    _chosen.push_back(chosen);
  }
}

// Only points inside the cube count as attempts, and those too near a segment count without giving
// a sample, so a block gets at most as many background points as chosen ones.
void SampleCollector::add_background(const cube& c, const cell_offset& o, std::size_t attempts) {
  for (std::size_t counted = 0; counted < attempts;) {
    const std::uint32_t r = static_cast<std::uint32_t>(_engine());
    vec3d p = _collected[r % _collected.size()].pos;
    // A draw of 0.75 gives 22.5 + x - 15 = x + 7.5.
    for (double& x : p) x = (2 * kJitter * trace::uniform01(_engine) + x) - kJitter;
    if (!inside(p, c, o)) continue;
    ++counted;
    // Every segment, the point's own edge's too.
    if (nearest_segment(p, 0) >= kClear) _chosen.push_back({0, 0, 0, p, -1, p});
  }
}

// Cuts, compresses and checks one chosen point's patch; patch and back
// are the caller's scratch.
trace::CompressedSample SampleCollector::make_sample(const cube& c, const cell_offset& o, const NodeInfo& p,
                                                     std::vector<float>& patch, std::vector<float>& back) const {
  // inside has a value here: choose_points and add_background kept just the points that passed it
  // with this cube, offset and centre.
  trace::cut_patch(c, *inside(p.pos, c, o), patch);
  std::vector<std::uint8_t> z = trace::compress_zlib(patch.data(), trace::kPatchBytes);
  std::fill(back.begin(), back.end(), 0.0f);
  if (!trace::decompress_zlib(back.data(), trace::kPatchBytes, z))
    throw std::runtime_error("failed to compress and decompress");
  if (std::memcmp(back.data(), patch.data(), trace::kPatchBytes) != 0)
    throw std::runtime_error("failed to compress and decompress 2");
  return {std::move(z), p.label};
}

void SampleCollector::store_patches(const cube& c, const cell_offset& o) {
  // The gzip work is most of the mode's time: the block's patches are made
  // on several threads, each into its own slot, so the file is the same.
  std::vector<trace::CompressedSample> made(_chosen.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex error_mtx;
  auto work = [&] {
    std::vector<float> patch(trace::kPatchSize), back(trace::kPatchSize);
    for (std::size_t i; (i = next++) < made.size();) {
      try {
        made[i] = make_sample(c, o, _chosen[i], patch, back);
      } catch (...) {
        std::lock_guard lock(error_mtx);
        if (!error) error = std::current_exception();
        next = made.size();
      }
    }
  };
  // The caller is one of the workers: 20 patches allow 2, so one thread is started, and below 16
  // none is.
  const std::size_t helpers = std::min<std::size_t>(_threads, made.size() / kPatchesPerThread);
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  // Thrown before the patches are added, so a failed block leaves _samples and _counts unchanged.
  if (error) std::rethrow_exception(error);
  for (trace::CompressedSample& s : made) {
    ++_counts[class_of(s.label)];
    _samples.push_back(std::move(s));
  }
}

void SampleCollector::sample_block(const cube& closeup, const cell_offset& offset) {
  if (closeup.type() != cube_type::u16) throw std::runtime_error("unsupported cube type");
  trace::shuffle_samples(_collected, _engine);
  _chosen.clear();
  choose_points(closeup, offset);
  add_background(closeup, offset, _chosen.size());
  store_patches(closeup, offset);
  print("cnt: ", _counts[0], ' ', _counts[1], ' ', _counts[2]);
  if (_samples.size() < kEnough) return;
  balance_samples(_samples, _counts, _engine);
  // Balancing may drop the total below kEnough, and the walk then goes on. With both other classes
  // at the limit the total is 11 x smallest + 2000, so the smallest class needs at least 27091
  // samples.
  _full = _samples.size() >= kEnough;
}

}  // namespace tulk::vivev
