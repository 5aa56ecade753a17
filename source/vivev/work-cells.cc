/*
 * Turns the loose ends of a model into a ranked choice of the next cell to work on. loose_ends()
 * gives each end a position, a direction and a weight, vote() spreads that over nearby cells as
 * scored records, and choose() takes the best record that keeps clear of the running cells. The
 * store, the heap and the cell map share record indices, so a record must be in the store before
 * it is pushed, and its index must not be reused while the heap still holds it. forget_queued()
 * drops whatever still waits so that voting can start over.
 */
#include "vivev/work-cells.hh"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace tulk::vivev {
namespace {

constexpr int kLooseVertex = 10;
constexpr int kEdgeEnd = 15;
// How far into its edge a loose end looks back for its direction.
constexpr std::size_t kLookBack = 7;

double norm(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

std::array<double, 3> sub(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

std::array<double, 3> pos_of(const node_attr& a) { return {a.x(), a.y(), a.z()}; }

// Only the presence of the key counts; the prop's value is not looked at.
bool has_prop(const edge_model::view& v, node_id n, std::string_view key) {
  return v._props.contains(prop_id{n, std::string(key)});
}

// Leading decimal digits at s[at...]; none when there is no digit.
std::optional<std::uint32_t> digits(std::string_view s, std::size_t& at) {
  std::uint64_t n = 0;
  const std::size_t start = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
    n = n * 10 + static_cast<std::uint64_t>(s[at] - '0');
    // Tested after each digit, so the 64-bit n stays far from wrapping however long the run of
    // digits is.
    if (n > UINT32_MAX) return std::nullopt;
    ++at;
  }
  if (at == start) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

cell_offset to_offset(const cube_info& hd, const std::array<double, 3>& pos) {
  const std::array<std::int32_t, 3> o = hd.to_offseti(pos, true);
  cell_offset out{};
  for (std::size_t a = 0; a < 3; ++a) {
    const std::uint32_t s = hd.sizes[a], cs = hd.cube_sizes[a];
    // The sign is tested before the cast: as an unsigned number -1 would be huge and clamp to the
    // far border instead of to 0. Past the far border the result is the last multiple of cs inside
    // the image: with s = 1000 and cs = 64, 1000 - (999 % 64) - 1 = 960.
    if (o[a] < 0)
      out[a] = 0;
    else if (static_cast<std::uint32_t>(o[a]) >= s)
      out[a] = s == 0 || cs == 0 ? 0 : s - ((s - 1) % cs) - 1;
    else
      out[a] = static_cast<std::uint32_t>(o[a]);
  }
  return out;
}

std::array<double, 3> cell_centre(const cube_info& hd, const cell_offset& c) {
  std::array<double, 3> v{};
  for (std::size_t a = 0; a < 3; ++a) v[a] = static_cast<double>(c[a] + (3 * hd.cube_sizes[a]) / 2);
  return hd.xform.to_world(v);
}

bool cells_conflict(const cell_offset& a, const cell_offset& b, const std::array<std::uint32_t, 3>& cs) {
  for (std::size_t k = 0; k < 3; ++k) {
    // With a cube size of 64 the reach is 196, so grid neighbours 128 apart conflict and cells 256
    // apart do not. Adding the reach to either side, rather than subtracting offsets, avoids
    // unsigned wrap-around below zero.
    const std::uint32_t reach = 3 * cs[k] + 4;
    if (!(a[k] < b[k] + reach && b[k] < a[k] + reach)) return false;
  }
  return true;
}

std::optional<cell_offset> parse_traced(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos || line.substr(0, eq) != "traced" || eq + 1 == line.size()) return std::nullopt;
  std::size_t at = eq + 1;
  cell_offset c{};
  for (std::size_t k = 0; k < 3; ++k) {
    if (k > 0) {
      // A value lacking y or z names no cell the loop ever wrote.
      if (at >= line.size() || line[at] != ':') return std::nullopt;
      ++at;
    }
    const auto n = digits(line, at);
    if (!n) return std::nullopt;
    c[k] = *n;
  }
  // Text after the third number is ignored.
  return c;
}

double dist_to(const std::array<double, 3>& p, const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const std::array<double, 3> ab = sub(b, a), ap = sub(p, a);
  const double len = norm(ab);
  // A segment this short is treated as the point a, which also keeps the divisions by len away
  // from zero.
  if (len < 0.1) return norm(ap);
  // t is the distance along the segment from a to the foot of the perpendicular, not a fraction.
  // For a = (0,0,0), b = (10,0,0) and p = (3,4,0), t is 3, the foot is (3,0,0) and the result 4.
  const double t = (ab[0] * ap[0] + ab[1] * ap[1] + ab[2] * ap[2]) / len;
  if (t < 0) return norm(ap);
  if (t > len) return norm(sub(p, b));
  const std::array<double, 3> foot{a[0] + t * ab[0] / len, a[1] + t * ab[1] / len, a[2] + t * ab[2] / len};
  return norm(sub(p, foot));
}

std::vector<loose_end> loose_ends(const edge_model::view& v) {
  std::vector<loose_end> out;
  for (const auto& [id, vx] : v._vertices) {
    if (vx.edges.size() > 1 || has_prop(v, id, "state") || has_prop(v, id, ".traced")) continue;
    const std::array<double, 3> pos = pos_of(vx.attr);
    if (vx.edges.empty()) {
      out.push_back({pos, {0, 0, 0}, kLooseVertex});
      continue;
    }
    // The flag tells which end of the edge's point list this vertex sits at, and so which way to
    // look back. With 20 points the first end refers to point 7 and the last end to point 13; with
    // 5 points they refer to points 4 and 0.
    const auto [eid, last] = vx.edges.front();
    const auto e = v._edges.find(eid);
    if (e == v._edges.end()) throw std::runtime_error("model inconsistent: " + std::to_string(id));
    const std::size_t n = e->second.points.size();
    std::size_t ref;
    if (!last)
      ref = n >= kLookBack + 1 ? kLookBack : n - 1;
    else
      ref = n >= kLookBack ? n - kLookBack : 0;
    out.push_back({pos, sub(pos, pos_of(e->second.points[ref])), kEdgeEnd});
  }
  return out;
}

std::vector<node_attr> somas(const edge_model::view& v) {
  std::vector<node_attr> out;
  for (const auto& [id, vx] : v._vertices)
    if (has_prop(v, id, "root")) out.push_back(vx.attr);
  return out;
}

void WorkCells::push(std::uint64_t idx) {
  // Sift up while the parent scores strictly lower.
  std::size_t i = _heap.size();
  // Only makes room: parents slide down into the gap and idx is written once, at its final place.
  _heap.push_back(idx);
  const Compare less{&_pq_store};
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!less(_heap[parent], idx)) break;
    _heap[i] = _heap[parent];
    i = parent;
  }
  _heap[i] = idx;
}

// The heap must not be empty. The last entry refills the gap at the root: scores 90, 45, 60, 45
// yield 90, then 60 moves up and the last 45 takes its place.
std::uint64_t WorkCells::pop() {
  const std::uint64_t top = _heap.front();
  const std::uint64_t moved = _heap.back();
  _heap.pop_back();
  if (_heap.empty()) return top;
  // Sift down; the right child only when strictly greater, and on equal
  // scores the child moves up.
  const Compare less{&_pq_store};
  const std::size_t n = _heap.size();
  std::size_t i = 0;
  for (;;) {
    const std::size_t l = 2 * i + 1, r = l + 1;
    if (l >= n) break;
    const std::size_t big = r < n && less(_heap[l], _heap[r]) ? r : l;
    if (less(_heap[big], moved)) break;
    _heap[i] = _heap[big];
    i = big;
  }
  _heap[i] = moved;
  return top;
}

std::uint64_t WorkCells::new_record(const cell_offset& c, std::int32_t score, std::int32_t carry) {
  std::uint64_t idx;
  if (_free_head != 0) {
    // Must be read before the record is overwritten below, or the rest of the free list is lost.
    idx = _free_head - 1;
    // A free record's offset holds the next free index + 1 (x: low, y: high).
    _free_head = _pq_store[idx].offset[0] | (std::uint64_t{_pq_store[idx].offset[1]} << 32);
  } else {
    idx = _pq_store.size();
    _pq_store.emplace_back();
  }
  _pq_store[idx] = TaskInfo{score, carry, c, false, TaskInfo::candidate};
  return idx;
}

// Pushes the record on the front of the free list. If the head is 6 and record 2 is freed, its
// offset becomes {6, 0, 0} and the head 3; the next new_record() returns 2 and restores 6.
void WorkCells::free_record(std::uint64_t idx) {
  TaskInfo& t = _pq_store[idx];
  t.offset = {static_cast<std::uint32_t>(_free_head), static_cast<std::uint32_t>(_free_head >> 32), 0};
  _free_head = idx + 1;
}

// The pointer leads into the store's vector, so a vote() that adds records can invalidate it.
const TaskInfo* WorkCells::find(const cell_offset& c) const {
  const auto it = _cells.find(c);
  return it == _cells.end() ? nullptr : &_pq_store[it->second];
}

void WorkCells::vote(const cube_info& hd, const std::array<double, 3>& pos, const std::array<double, 3>& dir,
                     int weight) {
  // dir runs from the look-back point to the end, so adding it aims as far ahead of the end as the
  // look-back went behind it.
  const cell_offset o = to_offset(hd, {pos[0] + dir[0], pos[1] + dir[1], pos[2] + dir[2]});
  struct pair {
    std::uint32_t value;
    std::int32_t w;
  };
  std::array<std::array<pair, 3>, 3> axes{};
  const auto& cs = hd.cube_sizes;
  for (std::size_t a = 0; a < 3; ++a) {
    // At a border the missing neighbour is replaced by the cell itself, so its share of the votes
    // is not lost.
    axes[a][0] = o[a] < cs[a] ? pair{o[a], 1} : pair{o[a] - cs[a], 1};
    axes[a][1] = {o[a], 2};
    axes[a][2] = o[a] + cs[a] < hd.sizes[a] ? pair{o[a] + cs[a], 1} : pair{o[a], 1};
  }
  for (const pair& px : axes[0])
    for (const pair& py : axes[1])
      for (const pair& pz : axes[2]) {
        const cell_offset voxel{px.value + (3 * cs[0]) / 2, py.value + (3 * cs[1]) / 2, pz.value + (3 * cs[2]) / 2};
        const cell_offset c = to_offset(hd, hd.xform.to_world({double(voxel[0]), double(voxel[1]), double(voxel[2])}));
        // Only cells at even cube indices on every axis are kept, which gives the grid its pitch
        // of two cubes. Away from the borders, an aim that is even on all axes puts 6 * weight on
        // one cell, while one that is odd on all axes gives 3 * weight to each of eight cells.
        bool odd = false;
        for (std::size_t a = 0; a < 3; ++a) odd = odd || (cs[a] != 0 && (c[a] / cs[a]) % 2 == 1);
        if (odd) continue;
        const std::int32_t votes = (px.w + py.w + pz.w) * weight;
        const auto it = _cells.find(c);
        if (it == _cells.end()) {
          const std::uint64_t idx = new_record(c, votes, 0);
          _cells.emplace(c, idx);
          push(idx);
          continue;
        }
        // A copy, because new_record() may grow the store and invalidate a reference into it.
        const TaskInfo old = _pq_store[it->second];
        if (old.state != TaskInfo::candidate) continue;
        // Changing the score in place would break the heap order, so a new record with the summed
        // score takes over the cell and this one waits on the heap to be recycled.
        _pq_store[it->second].stale = true;
        const std::uint64_t idx = new_record(c, old.score + votes, old.carry);
        it->second = idx;
        push(idx);
      }
}

std::optional<std::uint64_t> WorkCells::choose(const std::vector<cell_offset>& running,
                                               const std::array<std::uint32_t, 3>& cs) {
  std::vector<std::uint64_t> aside;
  std::optional<std::uint64_t> chosen;
  while (!_heap.empty() && !chosen) {
    const std::uint64_t idx = pop();
    if (_pq_store[idx].stale) {
      free_record(idx);
      continue;
    }
    bool conflict = false;
    for (const cell_offset& r : running) conflict = conflict || cells_conflict(_pq_store[idx].offset, r, cs);
    if (conflict)
      aside.push_back(idx);
    else
      chosen = idx;
  }
  // Put back only after the loop; pushed back inside it, a conflicting record would come straight
  // off the heap again. The chosen record keeps its candidate state here, and vote() leaves its
  // cell alone only once that state is changed.
  for (const std::uint64_t idx : aside) push(idx);
  return chosen;
}

void WorkCells::forget_queued() {
  for (const std::uint64_t idx : _heap) {
    // A stale record's cell belongs to a newer record, which may already have been chosen; erasing
    // the entry here would open that cell to votes again. The erase comes before free_record(),
    // which overwrites the offset used as the key.
    if (!_pq_store[idx].stale) _cells.erase(_pq_store[idx].offset);
    free_record(idx);
  }
  _heap.clear();
}

}  // namespace tulk::vivev
