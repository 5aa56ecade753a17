// The drivers around the pluggable objects: ConnectAlg for the tracing
// loop (one job per close-up cube: the patch found there and the existing
// nodes judged correct), EvaluateAlg for the evaluate mode (existing nodes
// of one cube scored), and EvaluateHelper, the scoring both share.
//
// A driver lives for one run and is shared by its jobs, which run on pool
// threads at once: transform and objects are only read; the negatives
// and the unscorable sets change under dirty_mtx only. A job owns its cube
// reference and results; the caller reads them once the job has run.
//
// Scoring (EvaluateHelper::evaluate): the nodes of the model (and of the
// job's delta) at least 24/24/8 voxels inside the cube, not proofread,
// not negative, not unscorable, each get a patch; one predict call scores
// them all. c - a > 0.5 and c - b > 0.5 is positive: a model node goes
// into the result (once per edge it lies on), a delta node gets the
// proofread flag. A model node otherwise becomes negative and is not
// scored again. A prediction with fewer than 3 scores per patch makes all
// that call's model nodes unscorable for the rest of the run.
//
// Errors: "failed to open parameter file" (EvaluateAlg), "failed to open
// parameter file 2" (the detector's ".pr" file), "unsupported cube type"
// (a cube of other voxels than 16-bit unsigned); std::runtime_error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"
#include "vivev/trace-interfaces.hh"

namespace tulk::trace {

// Guards the candidate collection and the decisions of every evaluate
// call of the process. Taken inside the model's read lock.
extern std::mutex dirty_mtx;

using node_set = std::unordered_set<node_id>;

class ConnectAlg {
 public:
  struct Job {
    tulk::cube cube;
    std::array<std::uint32_t, 3> offset{};
    void* context = nullptr;  // the tracing loop's; not read here
    tulk::delta<add_patch_> delta;
    std::vector<node_id> proofread;

    void operator()(ConnectAlg& alg);
  };

  ConnectAlg(const std::string& params, const affine_xform& xform, edge_model& model);
  ~ConnectAlg();
  ConnectAlg(const ConnectAlg&) = delete;
  ConnectAlg& operator=(const ConnectAlg&) = delete;

  // Connector and detector from the parameter path (none when empty);
  // the evaluator is left alone.
  void evaluator(const std::string& params);
  // The scorer of the jobs; none by default, so jobs do not score.
  void set_evaluator(std::shared_ptr<Evaluator> ev) { _evaluator = std::move(ev); }

  // The tracing algorithm proper: nothing in this build.
  void impl(Job& job);

  const affine_xform& xform() const noexcept { return _xform; }
  edge_model& model() const noexcept { return _model; }
  node_set& negatives() noexcept { return _negatives; }
  node_set& unscorable() noexcept { return _unscorable; }
  const std::shared_ptr<Connector>& connector() const noexcept { return _connector; }
  const std::shared_ptr<Evaluator>& get_evaluator() const noexcept { return _evaluator; }
  const std::shared_ptr<Detector>& detector() const noexcept { return _detector; }

 private:
  affine_xform _xform;
  edge_model& _model;
  node_set _negatives;
  node_set _unscorable;
  std::shared_ptr<Connector> _connector;
  std::shared_ptr<Evaluator> _evaluator;
  std::shared_ptr<Detector> _detector;
};

class EvaluateAlg {
 public:
  struct Job {
    tulk::cube cube;
    std::array<std::uint32_t, 3> offset{};
    std::vector<node_id> result;

    void operator()(EvaluateAlg& alg);
  };

  // Loads the evaluator (Evaluator::create()) from params.
  EvaluateAlg(const std::string& params, const affine_xform& xform, edge_model& model);
  EvaluateAlg(const EvaluateAlg&) = delete;
  EvaluateAlg& operator=(const EvaluateAlg&) = delete;

  const affine_xform& xform() const noexcept { return _xform; }
  edge_model& model() const noexcept { return _model; }
  // Read them under dirty_mtx while jobs run.
  node_set& negatives() noexcept { return _negatives; }
  node_set& unscorable() noexcept { return _unscorable; }
  const std::shared_ptr<Evaluator>& evaluator() const noexcept { return _evaluator; }

 private:
  affine_xform _xform;
  edge_model& _model;
  node_set _negatives;
  node_set _unscorable;
  std::shared_ptr<Evaluator> _evaluator;
};

class EvaluateHelper {
 public:
  // A candidate: a model node (tmpid 0) or entry tmpid of the delta (id 0).
  struct Node {
    node_id id;
    std::uint32_t tmpid = 0;
    std::array<double, 3> pos{};
  };

  EvaluateHelper(Evaluator& ev, const affine_xform& xform, edge_model& model, node_set& negatives,
                 node_set& unscorable, cube c, const std::array<std::uint32_t, 3>& offset, void* context = nullptr);
  EvaluateHelper(ConnectAlg& alg, const ConnectAlg::Job& job);
  EvaluateHelper(EvaluateAlg& alg, const EvaluateAlg::Job& job);

  // The model nodes judged correct, in candidate order; flags delta2's
  // positive new nodes as proofread.
  std::vector<node_id> evaluate(delta<add_patch_>* delta2);

 private:
  // Whether a voxel position lies far enough inside the cube.
  bool inside(const std::array<std::uint32_t, 3>& v) const noexcept;
  // The voxel position of a world point; false when it is no voxel.
  bool voxel_of(const std::array<double, 3>& p, std::array<std::uint32_t, 3>& v) const noexcept;
  void collect(delta<add_patch_>* delta2, std::vector<Node>& nodes_in);
  std::valarray<float> patches_of(const std::vector<Node>& nodes_in) const;
  std::vector<node_id> decide(const std::vector<Node>& nodes_in, const std::valarray<float>& scores,
                              delta<add_patch_>* delta2);

  Evaluator* _evaluator;
  const affine_xform& _xform;
  edge_model& _model;
  node_set& _negatives;
  node_set& _unscorable;
  cube _cube;
  std::array<std::uint32_t, 3> _offset;
  void* _context;
};

}  // namespace tulk::trace
