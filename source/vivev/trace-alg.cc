/*
 * Scores graph nodes and turns the scores into verdicts. A job builds a short-lived
 * EvaluateHelper, whose evaluate collects candidates, cuts one patch for each, has the evaluator
 * predict and then decides. Collecting and deciding hold dirty_mtx; cutting and predicting do not,
 * so jobs can overlap there. The negative and unscorable sets belong to the driver and outlive the
 * helper, which is how one job's verdicts spare later jobs the same nodes.
 */
#include "vivev/trace-alg.hh"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "corelib/delta-dump.hh"

namespace tulk::trace {

std::mutex dirty_mtx;

ConnectAlg::ConnectAlg(const std::string&, const affine_xform& xform, edge_model& model)
    : _xform(xform), _model(model) {}

ConnectAlg::~ConnectAlg() {
  _detector.reset();
  _evaluator.reset();
  _connector.reset();
}

// The connector is replaced before the detector's file is opened, so a throw there leaves the new
// connector beside the former detector. With params "net" the detector reads "net.pr".
void ConnectAlg::evaluator(const std::string& params) {
  if (params.empty()) return;
  std::shared_ptr<Connector> c = Connector::create();
  if (c) c->init(params);
  _connector = std::move(c);
  std::shared_ptr<Detector> d = Detector::create();
  std::ifstream in(params + ".pr", std::ios::binary);
  if (!in) throw std::runtime_error("failed to open parameter file 2");
  d->load(in);
  _detector = std::move(d);
}

void ConnectAlg::impl(Job&) {}

// Scoring takes delta as impl leaves it and may set flags in its nodes, so the dump has to come
// after both.
void ConnectAlg::Job::operator()(ConnectAlg& alg) {
  alg.impl(*this);
  if (alg._evaluator) proofread = EvaluateHelper(alg, *this).evaluate(&delta);
  std::sort(delta.props.begin(), delta.props.end());
  std::ostringstream os;
  delta_traits<add_patch_>::dump(delta, os, 1, 0);
  std::cerr << os.str() << std::flush;  // one write beside other jobs
}

EvaluateAlg::EvaluateAlg(const std::string& params, const affine_xform& xform, edge_model& model)
    : _xform(xform), _model(model) {
  std::shared_ptr<Evaluator> ev = Evaluator::create();
  std::ifstream in(params, std::ios::binary);
  if (params.empty() || !in) throw std::runtime_error("failed to open parameter file");
  ev->load(in);
  _evaluator = std::move(ev);
}

void EvaluateAlg::Job::operator()(EvaluateAlg& alg) { result = EvaluateHelper(alg, *this).evaluate(nullptr); }

EvaluateHelper::EvaluateHelper(Evaluator& ev, const affine_xform& xform, edge_model& model, node_set& negatives,
                               node_set& unscorable, cube c, const std::array<std::uint32_t, 3>& offset,
                               void* context)
    : _evaluator(&ev),
      _xform(xform),
      _model(model),
      _negatives(negatives),
      _unscorable(unscorable),
      _cube(std::move(c)),
      _offset(offset),
      _context(context) {}

// Dereferences the evaluator pointer, so one must be set; the job tests that before it builds the
// helper.
EvaluateHelper::EvaluateHelper(ConnectAlg& alg, const ConnectAlg::Job& job)
    : EvaluateHelper(*alg.get_evaluator(), alg.xform(), alg.model(), alg.negatives(), alg.unscorable(), job.cube,
                     job.offset, job.context) {}

EvaluateHelper::EvaluateHelper(EvaluateAlg& alg, const EvaluateAlg::Job& job)
    : EvaluateHelper(*alg.evaluator(), alg.xform(), alg.model(), alg.negatives(), alg.unscorable(), job.cube,
                     job.offset) {}

bool EvaluateHelper::voxel_of(const std::array<double, 3>& p, std::array<std::uint32_t, 3>& v) const noexcept {
  const std::array<double, 3> f = _xform.to_voxel(p);
  for (std::size_t c = 0; c < 3; ++c) {
    // The range test has to precede the cast, because converting a double that does not fit
    // uint32_t is undefined. Its negated form also catches NaN, for which both comparisons are
    // false.
    const double t = std::trunc(f[c]);
    // Negative, huge or NaN: no voxel of any cube.
    if (!(t >= 0 && t <= 4294967295.0)) return false;
    v[c] = static_cast<std::uint32_t>(t);
  }
  return true;
}

bool EvaluateHelper::inside(const std::array<std::uint32_t, 3>& v) const noexcept {
  const auto s = _cube.sizes();
  for (std::size_t c = 0; c < 3; ++c) {
    // The 64-bit sums keep offset plus size from wrapping. In x, offset 100 and size 96 give lo
    // 124 and hi 196, so voxels 124 to 172 pass; the patch around 172 ends on the cube's last
    // column, 195.
    const std::uint64_t m = kPatchCentre[c], lo = std::uint64_t{_offset[c]} + m;
    const std::uint64_t hi = std::uint64_t{_offset[c]} + s[c];
    if (v[c] < lo || v[c] + m > hi) return false;
  }
  return true;
}

void EvaluateHelper::collect(delta<add_patch_>* delta2, std::vector<Node>& nodes_in) {
  const auto rd = _model.lock_read();
  std::lock_guard lock(dirty_mtx);
  std::array<std::uint32_t, 3> v{};
  for (const auto& [eid, e] : rd._edges)
    for (std::size_t i = 0; i < e.nodes.size(); ++i) {
      const node_id id = e.nodes[i];
      const node_attr& a = e.points[i];
      if (a.examined() || _negatives.contains(id) || _unscorable.contains(id)) continue;
      const std::array<double, 3> p{a.x(), a.y(), a.z()};
      if (voxel_of(p, v) && inside(v)) nodes_in.push_back({id, 0, p});
    }
  if (!delta2) return;
  // One pass over both lists, which relies on links ascending by their 1-based node number. A
  // linked entry refers to an existing node and is no candidate: with three nodes and a link for
  // 2, only 1 and 3 are considered.
  auto link = delta2->links.begin();
  for (std::uint32_t k = 1; k <= delta2->nodes.size(); ++k) {
    if (link != delta2->links.end() && link->first == k) {
      ++link;
      continue;
    }
    const node_attr& a = delta2->nodes[k - 1].first;
    const std::array<double, 3> p{a.x(), a.y(), a.z()};
    if (voxel_of(p, v) && inside(v)) nodes_in.push_back({0, k, p});
  }
}

std::valarray<float> EvaluateHelper::patches_of(const std::vector<Node>& nodes_in) const {
  if (_cube.type() != cube_type::u16) throw std::runtime_error("unsupported cube type");
  // valarray takes the value before the count, the reverse of vector.
  std::valarray<float> all(0.0f, nodes_in.size() * kPatchSize);
  std::array<std::uint32_t, 3> v{};
  for (std::size_t p = 0; p < nodes_in.size(); ++p) {
    // The return value needs no test, since collect kept only positions that convert.
    voxel_of(nodes_in[p].pos, v);
    // Cannot wrap below zero, as inside demanded at least offset plus patch centre: voxel 124 with
    // offset 100 gives 24, the least x that cut_patch accepts.
    const std::array<std::uint32_t, 3> in_cube{v[0] - _offset[0], v[1] - _offset[1], v[2] - _offset[2]};
    // Cut and scaled in place: no scratch copy per patch.
    const std::span<float> patch(std::begin(all) + static_cast<std::ptrdiff_t>(p * kPatchSize), kPatchSize);
    cut_patch(_cube, in_cube, patch);
    scale_patch(patch);
  }
  return all;
}

std::vector<node_id> EvaluateHelper::decide(const std::vector<Node>& nodes_in, const std::valarray<float>& r,
                                            delta<add_patch_>* delta2) {
  std::vector<node_id> result;
  std::lock_guard lock(dirty_mtx);
  if (r.size() < kScoresPerPatch * nodes_in.size()) {
    // Nothing to judge by: no verdict either way, and no second try.
    for (const Node& n : nodes_in)
      if (n.id != 0) _unscorable.insert(n.id);
    return result;
  }
  for (std::size_t p = 0; p < nodes_in.size(); ++p) {
    const float a = r[3 * p], b = r[3 * p + 1], c = r[3 * p + 2];
    // Scores 0.1, 0.2, 0.9 differ by 0.8 and 0.7 and pass; 0.1, 0.45, 0.9 fail on the second
    // difference, 0.45. A NaN score counts as not positive.
    const bool positive = c - a > 0.5f && c - b > 0.5f;
    const Node& n = nodes_in[p];
    if (n.id != 0) {
      if (positive)
        result.push_back(n.id);
      else
        _negatives.insert(n.id);
    } else if (positive && delta2) {
      // tmpid counts from 1; a delta node that fails simply stays unflagged.
      delta2->nodes[n.tmpid - 1].first.misc |= misc_examined;
    }
  }
  return result;
}

std::vector<node_id> EvaluateHelper::evaluate(delta<add_patch_>* delta2) {
  std::vector<Node> nodes_in;
  collect(delta2, nodes_in);
  const std::valarray<float> scores = _evaluator->predict(patches_of(nodes_in));
  return decide(nodes_in, scores, delta2);
}

}  // namespace tulk::trace
