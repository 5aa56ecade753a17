#include "brief/align.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <stdexcept>

#include "corelib/print.hh"
#include "corelib/vec3-math.hh"

namespace tulk::brief {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kList = std::numeric_limits<std::size_t>::max();  // bti of a cell with a successor list

using Pair = std::pair<std::size_t, std::size_t>;

struct GridNode {
  double score;    // cost of the best alignment of the subtrees at a_i and b_j
  double match;    // cable of both subtrees it matches
  double nomatch;  // cable it leaves unmatched
  double cost_a;   // collapsing A's subtree below a_i onto b_j
  double cost_b;   // collapsing B's subtree below b_j onto a_i
  double dist_a;   // b_j to A's segment ending at a_i
  double dist_b;   // a_i to B's segment ending at b_j
  std::size_t bti, btj;  // the successor, or (kList, index of a successor list)
};

class Grid {
 public:
  Grid(std::size_t rows, std::size_t cols) : _cols(cols), _cells(rows * cols) { _lists.emplace_back(); }

  GridNode& at(std::size_t i, std::size_t j) { return _cells[i * _cols + j]; }
  // A new successor list for filling; list 0 stays empty for all cells
  // that leave both subtrees unmatched.
  std::pair<std::size_t, std::vector<Pair>&> btvec() {
    _lists.emplace_back();
    return {_lists.size() - 1, _lists.back()};
  }
  const std::vector<Pair>& list(std::size_t k) const { return _lists[k]; }

 private:
  std::size_t _cols;
  std::vector<GridNode> _cells;
  std::deque<std::vector<Pair>> _lists;  // stable references while filling
};

double point_segment(const vec3<double>& p, const vec3<double>& q, const vec3<double>& r, double len) {
  const vec3<double> pq = p - q;
  const double along = dot(pq, r - q);
  double t = along / len / len;
  if (std::isnan(t)) t = 0;
  t = std::clamp(t, 0.0, 1.0);
  const double d2 = norm2(pq) - 2 * t * along + t * t * len * len;
  return std::sqrt(std::max(0.0, d2));
}

// The child with the smallest value, the first one on ties (+infinity and
// the first child when no value compares).
template <class F>
std::pair<double, std::size_t> best_child(const std::vector<std::size_t>& children, F value) {
  std::pair<double, std::size_t> best{kInf, children.front()};
  for (std::size_t k : children)
    if (const double v = value(k); v < best.first) best = {v, k};
  return best;
}

struct PairGain {
  std::size_t ia, ib;  // positions in the children lists
  double gain;
};

void fill_cell(Grid& grid, const SerializedNeuron& sa, const SerializedNeuron& sb, std::size_t i, std::size_t j,
               std::vector<PairGain>& gains) {
  const auto& A = sa.nodes;
  const auto& B = sb.nodes;
  const SerializedNeuron::Node& ai = A[i];
  const SerializedNeuron::Node& bj = B[j];
  GridNode& c = grid.at(i, j);

  const vec3<double>& pa = ai.parent == SerializedNeuron::kNoParent ? ai.pos : A[ai.parent].pos;
  const vec3<double>& pb = bj.parent == SerializedNeuron::kNoParent ? bj.pos : B[bj.parent].pos;
  calcDist1(ai.pos, bj.pos, pa, pb, ai.seg_len, bj.seg_len, c.dist_a, c.dist_b);

  c.cost_a = 0;
  if (ai.branch) {
    for (std::size_t k : ai.children) c.cost_a += grid.at(k, j).cost_a;
  } else {
    const GridNode& n = grid.at(i + 1, j);
    c.cost_a = A[i + 1].seg_len * n.dist_a + n.cost_a;
  }
  c.cost_b = 0;
  if (bj.branch) {
    for (std::size_t k : bj.children) c.cost_b += grid.at(i, k).cost_b;
  } else {
    const GridNode& n = grid.at(i, j + 1);
    c.cost_b = B[j + 1].seg_len * n.dist_b + n.cost_b;
  }

  // Leaving both unmatched is the fallback, so a cell always has a
  // successor even when no value compares.
  c.score = kInf;
  c.match = 0;
  c.nomatch = ai.sub_len + bj.sub_len;
  c.bti = kList;
  c.btj = 0;
  const auto take = [&](double v, double match, double nomatch, std::size_t ti, std::size_t tj) {
    c.score = v;
    c.match = match;
    c.nomatch = nomatch;
    c.bti = ti;
    c.btj = tj;
  };

  // Advance along A.
  if (!ai.branch) {
    const GridNode& n = grid.at(i + 1, j);
    const double v = A[i + 1].seg_len * n.dist_a + n.score;
    if (v < kInf) take(v, A[i + 1].seg_len + n.match, n.nomatch, i + 1, j);
  }
  // Pair the children of two branch entries.
  if (bj.branch && ai.branch) {
    gains.clear();
    for (std::size_t p = 0; p < ai.children.size(); ++p)
      for (std::size_t q = 0; q < bj.children.size(); ++q) {
        const std::size_t ka = ai.children[p], kb = bj.children[q];
        const double g = grid.at(ka, kb).score - grid.at(ka, j).cost_a - grid.at(i, kb).cost_b;
        gains.push_back({p, q, std::isnan(g) ? kInf : g});
      }
    std::stable_sort(gains.begin(), gains.end(), [](const PairGain& x, const PairGain& y) { return x.gain < y.gain; });
    std::vector<bool> used_a(ai.children.size()), used_b(bj.children.size());
    double total = 0, match = 0, nomatch = ai.sub_len + bj.sub_len;
    std::vector<Pair> taken;
    for (const PairGain& g : gains) {
      if (g.gain > 0) break;
      if (used_a[g.ia] || used_b[g.ib]) continue;
      used_a[g.ia] = used_b[g.ib] = true;
      const std::size_t ka = ai.children[g.ia], kb = bj.children[g.ib];
      const GridNode& n = grid.at(ka, kb);
      total += g.gain;
      match += n.match;
      nomatch += n.nomatch - A[ka].sub_len - B[kb].sub_len;
      taken.emplace_back(ka, kb);
    }
    std::size_t list = 0;
    if (!taken.empty()) {
      auto [index, pairs] = grid.btvec();
      pairs = std::move(taken);
      list = index;
    }
    take(c.cost_a + c.cost_b + total, match, nomatch, kList, list);
  }
  // Collapse A's unbranched part onto one child subtree of B.
  if (bj.branch && !bj.children.empty() && !ai.branch) {
    const auto [q_best, kb] = best_child(bj.children, [&](std::size_t k) {
      const GridNode& n = grid.at(i, k);
      return n.score - c.cost_a - n.cost_b;
    });
    if (q_best < 0) {
      const GridNode& n = grid.at(i, kb);
      take(c.cost_a + c.cost_b + q_best, n.match, n.nomatch + bj.sub_len - B[kb].sub_len, i, kb);
    }
  }
  // Advance along B.
  if (!bj.branch) {
    const GridNode& n = grid.at(i, j + 1);
    const double v = B[j + 1].seg_len * n.dist_b + n.score;
    if (v < c.score) take(v, B[j + 1].seg_len + n.match, n.nomatch, i, j + 1);
  }
  // Collapse B's unbranched part onto one child subtree of A.
  if (!bj.branch && ai.branch && !ai.children.empty()) {
    const auto [h_best, ka] = best_child(ai.children, [&](std::size_t k) {
      const GridNode& n = grid.at(k, j);
      return n.score - n.cost_a - c.cost_b;
    });
    const double v = c.cost_a + c.cost_b + h_best;
    if (v < c.score) {
      const GridNode& n = grid.at(ka, j);
      take(v, n.match, n.nomatch + ai.sub_len - A[ka].sub_len, ka, j);
    }
  }
  // Leave both unmatched.
  const double leave = c.cost_a + c.cost_b;
  if (leave < c.score) take(leave, 0, ai.sub_len + bj.sub_len, kList, 0);
}

}  // namespace

void check_grid_size(std::uint64_t rows, std::uint64_t cols) {
  const long double bytes = static_cast<long double>(rows) * static_cast<long double>(cols) * sizeof(GridNode);
  if (bytes <= static_cast<long double>(kGridMemoryLimit)) return;
  // A count that stopped growing at the largest value has no figure.
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();
  if (rows == kSaturated || cols == kSaturated)
    throw std::runtime_error(str_glue("the distance table has more entries than can be counted: the step is too small "
                                      "for the memory limit of ", kGridMemoryLimit >> 30, " GiB"));
  char gib[32];
  std::snprintf(gib, sizeof gib, "%.1Lf", bytes / (1ull << 30));
  throw std::runtime_error(str_glue("the distance table of ", rows, " x ", cols, " entries needs ", gib,
                                    " GiB of memory, more than the limit of ", kGridMemoryLimit >> 30, " GiB"));
}

void calcDist1(const vec3<double>& a, const vec3<double>& b, const vec3<double>& c, const vec3<double>& d, double la,
               double lb, double& out1, double& out2) {
  out1 = point_segment(b, a, c, la);
  out2 = point_segment(a, b, d, lb);
}

void calcDist(const SerializedNeuron& a, const SerializedNeuron& b, std::vector<Pair>& matches, double& score,
              double& match, double& nomatch) {
  const std::size_t rows = a.nodes.size(), cols = b.nodes.size();
  if (rows == 0 || cols == 0) throw std::logic_error("calcDist: empty tree");
  check_grid_size(rows, cols);
  Grid grid(rows, cols);
  std::vector<PairGain> gains;
  for (std::size_t i = rows; i-- > 0;)
    for (std::size_t j = cols; j-- > 0;) fill_cell(grid, a, b, i, j, gains);

  const GridNode& top = grid.at(0, 0);
  score = top.score;
  match = top.match;
  nomatch = top.nomatch;

  std::deque<Pair> queue{{0, 0}};
  while (!queue.empty()) {
    const Pair p = queue.front();
    queue.pop_front();
    matches.push_back(p);
    const GridNode& n = grid.at(p.first, p.second);
    if (n.bti != kList) {
      queue.emplace_back(n.bti, n.btj);
    } else {
      for (const Pair& s : grid.list(n.btj)) queue.push_back(s);
    }
  }
}

}  // namespace tulk::brief
