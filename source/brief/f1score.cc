#include "brief/f1score.hh"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "corelib/invariant.hh"
#include "corelib/swc-data.hh"
#include "corelib/vec3-math.hh"

namespace tulk::brief {

namespace {
constexpr std::uint32_t kNone = 0xffff'ffff;
}

struct AuxData {
  std::uint32_t first_child = kNone;
  std::uint32_t next_sibling = kNone;
  double sub_len = 0;  // length of the subtree below the node
  double seg_len = 0;  // length of the edge to the parent; 0 for a root
};

struct f1_aux {
  std::vector<AuxData> nodes;
};

namespace {

constexpr double kSameNode = 0.1;     // closer nodes coincide; shorter edges are no segments
constexpr double kProjectSlack = 0.01;
constexpr double kExpandLimit = 100;  // farther pairs are not expanded
constexpr double kFollowLimit = 2.01;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Grid {
  std::uint32_t i, j;  // node of A, node of B
  friend bool operator==(const Grid&, const Grid&) = default;
};

struct GridHash {
  std::size_t operator()(const Grid& g) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(g.i) * 19) ^ g.j);
  }
};

enum : std::uint16_t { kScheduled = 0, kChildrenScheduled = 1, kFinal = 2, kLookedUp = 999 };

struct Score {
  double matched = 0;      // best matching between the children of i and those of j
  double via_b = 0;        // best of matched and with_edge_b of (i, child of j)
  double via_a = 0;        // best of matched and with_edge_a of (child of i, j)
  double with_edge_b = 0;  // including B's edge above j when it follows A
  double with_edge_a = 0;  // including A's edge above i when it follows B
  double with_edges = 0;   // including both edges above the pair
  double d_node = 0;       // node i to node j
  double d_edge_a = 0;     // node j to A's edge above i
  double d_edge_b = 0;     // node i to B's edge above j
  bool measured = false;
  std::uint16_t state = kScheduled;
};

struct Candidate {
  std::uint32_t child_a, child_b;
  double weight;
  bool valid;
};

struct Tree {
  const std::vector<swc_node>* nodes = nullptr;
  const std::vector<AuxData>* aux = nullptr;

  vec3<double> pos(std::uint32_t k) const { return position((*nodes)[k]); }
  std::int64_t parent(std::uint32_t k) const { return (*nodes)[k].par_id; }
  const AuxData& at(std::uint32_t k) const { return (*aux)[k]; }

  template <class F>
  void for_children(std::uint32_t k, F f) const {
    for (std::uint32_t c = at(k).first_child; c != kNone; c = at(c).next_sibling) f(c);
  }

  // Distance from p to the edge from node k up to its parent, when p
  // projects onto it; +infinity when it does not. An edge too short to be
  // a segment counts as its lower end.
  double edge_distance(std::uint32_t k, const vec3<double>& p) const {
    const double len = at(k).seg_len;
    const vec3<double> v = p - pos(k);
    if (!(len > kSameNode)) return norm(v);
    const vec3<double> u = (pos(static_cast<std::uint32_t>(parent(k))) - pos(k)) / len;
    const double t = dot(u, v);
    if (!(t >= -kProjectSlack && t <= len + kProjectSlack)) return kInf;
    return norm(v - t * u);
  }
};

class Aligner {
 public:
  Aligner(const Tree& a, const Tree& b) : _a(a), _b(b) {}

  // matched of the pair of the two first nodes.
  double calc();

 private:
  void sched(Grid g);
  double dist(Grid g, Score& s) const;
  const Score& get_score(Grid g) const;
  void finish(Grid g, Score& s);

  Tree _a, _b;
  std::unordered_map<Grid, Score, GridHash> _scores;
  std::vector<Grid> _stack;
  std::vector<Candidate> _candidates;
};

void Aligner::sched(Grid g) {
  Score& s = _scores[g];
  if (s.state > 10) s.state = kScheduled;
  _stack.push_back(g);
}

// The three distances are measured once and kept; the pair's distance is
// always their minimum, whichever path reaches the pair first.
double Aligner::dist(Grid g, Score& s) const {
  if (!s.measured) {
    s.measured = true;
    const vec3<double> pa = _a.pos(g.i), pb = _b.pos(g.j);
    s.d_node = distance(pa, pb);
    if (s.d_node < kSameNode) {
      s.d_edge_a = s.d_edge_b = s.d_node;
    } else {
      s.d_edge_a = _a.edge_distance(g.i, pb);
      s.d_edge_b = _b.edge_distance(g.j, pa);
    }
  }
  return std::min({s.d_node, s.d_edge_a, s.d_edge_b});
}

const Score& Aligner::get_score(Grid g) const {
  const Score& s = _scores.at(g);
  if (s.state != kFinal)
    std::fprintf(stderr, "!!!!! %" PRIu32 " %" PRId64 " %" PRIu32 " %" PRId64 "\n", g.i, (*_a.nodes)[g.i].id, g.j,
                 (*_b.nodes)[g.j].id);
  return s;
}

void Aligner::finish(Grid g, Score& s) {
  // The best matching between the children of i and those of j, greedily
  // by weight.
  _candidates.clear();
  _a.for_children(g.i, [&](std::uint32_t a) {
    _b.for_children(g.j, [&](std::uint32_t b) {
      const double w = get_score({a, b}).with_edges;
      if (w > 0) _candidates.push_back({a, b, w, true});
    });
  });
  s.matched = 0;
  for (;;) {
    constexpr std::size_t kNoCandidate = std::numeric_limits<std::size_t>::max();
    std::size_t best = kNoCandidate;
    for (std::size_t k = 0; k < _candidates.size(); ++k)
      if (_candidates[k].valid && (best == kNoCandidate || _candidates[k].weight > _candidates[best].weight)) best = k;
    if (best == kNoCandidate) break;
    const Candidate taken = _candidates[best];
    s.matched += taken.weight;
    _candidates[best] = _candidates.back();
    _candidates.pop_back();
    for (Candidate& c : _candidates)
      if (c.child_a == taken.child_a || c.child_b == taken.child_b) c.valid = false;
  }

  s.via_b = s.matched;
  _b.for_children(g.j, [&](std::uint32_t b) { s.via_b = std::max(s.via_b, get_score({g.i, b}).with_edge_b); });
  s.via_a = s.matched;
  _a.for_children(g.i, [&](std::uint32_t a) { s.via_a = std::max(s.via_a, get_score({a, g.j}).with_edge_a); });

  if (const std::int64_t q = _b.parent(g.j); q != par_idx_null) {
    const Grid up{g.i, static_cast<std::uint32_t>(q)};
    Score& t = _scores.try_emplace(up, Score{.state = kLookedUp}).first->second;
    dist(up, t);
    const double w = t.d_edge_a < kFollowLimit ? _b.at(g.j).seg_len : 0;
    s.with_edge_b = std::max(s.via_a + w, s.via_b + w);
  }
  if (const std::int64_t p = _a.parent(g.i); p != par_idx_null) {
    const Grid up{static_cast<std::uint32_t>(p), g.j};
    Score& t = _scores.try_emplace(up, Score{.state = kLookedUp}).first->second;
    dist(up, t);
    const double w = t.d_edge_b < kFollowLimit ? _a.at(g.i).seg_len : 0;
    s.with_edge_a = std::max(s.via_b + w, s.via_a + w);
  }
  s.with_edges = std::max(_a.at(g.i).seg_len + s.with_edge_b, _b.at(g.j).seg_len + s.with_edge_a);
}

double Aligner::calc() {
  sched({0, 0});
  while (!_stack.empty()) {
    const Grid g = _stack.back();
    Score& s = _scores.at(g);  // map nodes stay put while others are added
    switch (s.state) {
      case kScheduled:
        if (dist(g, s) <= kExpandLimit) {
          s.state = kChildrenScheduled;
          _a.for_children(g.i, [&](std::uint32_t a) { _b.for_children(g.j, [&](std::uint32_t b) { sched({a, b}); }); });
          _a.for_children(g.i, [&](std::uint32_t a) { sched({a, g.j}); });
          _b.for_children(g.j, [&](std::uint32_t b) { sched({g.i, b}); });
        } else {
          // Too far apart to match anything: all values stay 0.
          s.state = kFinal;
          _stack.pop_back();
        }
        break;
      case kChildrenScheduled:
        s.state = kFinal;
        finish(g, s);
        _stack.pop_back();
        break;
      case kFinal:
        _stack.pop_back();
        break;
      default:
        TULK_INVARIANT(!"calc: unexpected pair state");
    }
  }
  return get_score({0, 0}).matched;
}

}  // namespace

f1_aux_handle gen_aux(const std::vector<swc_node>& nodes) {
  if (nodes.size() > kNone) throw std::runtime_error("tree too large for the F1 score");
  auto aux = std::make_shared<f1_aux>();
  std::vector<AuxData>& v = aux->nodes;
  v.resize(nodes.size());
  for (std::size_t k = nodes.size(); k-- > 0;) {
    const std::int64_t p = nodes[k].par_id;
    if (p == par_idx_null) continue;
    AuxData& parent = v[static_cast<std::size_t>(p)];
    v[k].next_sibling = parent.first_child;
    parent.first_child = static_cast<std::uint32_t>(k);
    v[k].seg_len = distance(position(nodes[k]), position(nodes[static_cast<std::size_t>(p)]));
    parent.sub_len += v[k].seg_len + v[k].sub_len;
  }
  return aux;
}

f1_result f1_score(const std::vector<swc_node>& nodes_a, f1_aux_handle aux_a, const std::vector<swc_node>& nodes_b,
                   f1_aux_handle aux_b) {
  if (!aux_a) aux_a = gen_aux(nodes_a);
  if (!aux_b) aux_b = gen_aux(nodes_b);
  f1_result res{0, aux_a, aux_b};
  if (nodes_a.empty() || nodes_b.empty()) return res;
  const double total = aux_a->nodes[0].sub_len + aux_b->nodes[0].sub_len;
  if (!(total > 0)) return res;
  Aligner aligner(Tree{&nodes_a, &aux_a->nodes}, Tree{&nodes_b, &aux_b->nodes});
  res.score = aligner.calc() / total;
  return res;
}

std::pair<f1_aux_handle, f1_aux_handle> f1score_impl(const std::vector<swc_node>& nodes_a, f1_aux_handle aux_a,
                                                     const std::vector<swc_node>& nodes_b, f1_aux_handle aux_b) {
  f1_result res = f1_score(nodes_a, std::move(aux_a), nodes_b, std::move(aux_b));
  std::printf("%lf\n", res.score);
  return {std::move(res.aux_a), std::move(res.aux_b)};
}

}  // namespace tulk::brief
