// The scoring shared by the tracing jobs and the evaluate mode, with a
// scripted evaluator on hand-built models and cubes: the margins, the
// decision rule, negatives, unscorable calls and the job's own nodes;
// the drivers' parameter files, the placeholders and the scale factor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "model-forest.hh"
#include "testutil/stderr-capture.hh"
#include "testutil/temp-dir.hh"
#include "vivev/trace-alg.hh"

namespace {

namespace trace = tulk::trace;
using forest = vivev_testing::forest_of<>;
using ids = std::vector<tulk::node_id>;
using scores = std::array<float, 3>;

// Index of voxel (24, 24, 8) in a flattened patch, x running fastest and z slowest. This is where
// a node's own voxel lands, so a patch reaches 24 voxels before its node in x and y and 8 in z.
constexpr std::size_t kCentre = 8 * trace::kPatchSlice + 24 * trace::kPatchRow + 24;
// Multiplied by a ratio it must still fit 16 bits, so ratios up to 65 work. Scaling a whole patch
// by one factor leaves the ratio unchanged.
constexpr std::uint16_t kMark = 1000;  // the voxel beside every node

// Judges a patch by the ratio of its centre to the voxel after it, which
// the fixture sets per node; unknown ratios are positive.
class scripted_eval : public trace::Evaluator {
 public:
  std::map<int, scores> by_ratio;
  // Counts floats, not patches: two patches with missing = 1 give 5 scores instead of 6.
  std::size_t missing = 0;  // scores left out of every answer
  std::vector<std::size_t> calls;  // patches per call

  void train(batch_source) override {}
  // Answers three scores per patch, in patch order. The call is logged before anything else, so an
  // empty batch shows up in calls as 0.
  std::valarray<float> predict(const std::valarray<float>& p) override {
    std::lock_guard lock(_mtx);
    const std::size_t n = p.size() / trace::kPatchSize;
    calls.push_back(n);
    // The min keeps the unsigned subtraction from wrapping when missing exceeds the full answer.
    std::valarray<float> r(0.0f, n * 3 - std::min(missing, n * 3));
    // Writes whole triples only. With 5 floats for two patches, k = 1 needs index 5 and is
    // skipped, leaving floats 3 and 4 at zero.
    for (std::size_t k = 0; k < n && 3 * k + 2 < r.size(); ++k) {
      const float* patch = &p[k * trace::kPatchSize];
      // A black neighbour gives ratio 0 instead of a division by zero; with no entry for 0, an
      // unmarked node is therefore positive.
      const int ratio = patch[kCentre + 1] == 0 ? 0 : static_cast<int>(std::lround(patch[kCentre] / patch[kCentre + 1]));
      const auto it = by_ratio.find(ratio);
      const scores s = it == by_ratio.end() ? scores{0, 0, 1} : it->second;
      for (int i = 0; i < 3; ++i) r[3 * k + static_cast<std::size_t>(i)] = s[static_cast<std::size_t>(i)];
    }
    return r;
  }
  void load(std::istream&) override {}
  void save(std::ostream&) const override {}

 private:
  std::mutex _mtx;
};

// A cube of 400 x 100 x 40 voxels at offset (64, 128, 16), identity
// transform: world = voxel.
class Scoring : public ::testing::Test {
 protected:
  static constexpr std::array<std::uint32_t, 3> kOffset{64, 128, 16};

  Scoring() : cube(tulk::cube_type::u16, {400, 100, 40}) {
    std::memset(cube.data(), 0, cube.zstride() * 40);
    EXPECT_TRUE(xform.update_direction_inv());
  }

  // A node at world (x, y, z) on a 2-node edge to a point far outside;
  // its patch centre reads ratio x kMark.
  std::uint32_t node(double x, double y, double z, int ratio = 1) {
    // Each call uses up two ids, the node's and that of its far end, so successive nodes in an
    // otherwise empty forest get ids 1, 3, 5.
    const auto n = f.add(x, y, z, 0);
    f.add(x + 2000, y, z, n);
    mark(x, y, z, ratio);
    return n;
  }
  void mark(double x, double y, double z, int ratio) {
    // The subtraction is unsigned: z 10 minus offset 16 wraps to a huge value, which the range
    // check below rejects.
    const auto vx = static_cast<std::uint32_t>(x) - kOffset[0], vy = static_cast<std::uint32_t>(y) - kOffset[1],
               vz = static_cast<std::uint32_t>(z) - kOffset[2];
    if (vx + 1 >= 400 || vy >= 100 || vz >= 40) return;
    tulk::cube_view<std::uint16_t> v(cube);
    v(vx, vy, vz) = static_cast<std::uint16_t>(kMark * ratio);
    v(vx + 1, vy, vz) = kMark;
  }

  // Builds a new helper for each call, so what one call learns reaches the next only through the
  // fixture's negatives and unscorable sets. The forest has to be committed first. Sorting makes
  // the result independent of the order of scoring.
  ids evaluate(tulk::delta<tulk::add_patch_>* d = nullptr) {
    trace::EvaluateHelper h(eval, xform, model, negatives, unscorable, cube, kOffset);
    ids r = h.evaluate(d);
    std::sort(r.begin(), r.end());
    return r;
  }

  tulk::cube cube;
  tulk::affine_xform xform;
  tulk::edge_model model;
  forest f;
  scripted_eval eval;
  trace::node_set negatives, unscorable;
};

// Both limits are inclusive: a voxel position v is scored when 24 <= v <= size - 24 in x and y,
// and 8 <= v <= size - 8 in z. In x, world 88 is voxel 24 and passes while 87 fails; at the other
// end 440 is voxel 376 and passes while 441 fails.
TEST_F(Scoring, MarginsOf24And8Voxels) {
  // Cube x 64..463, y 128..227, z 16..55.
  const double y = 178, z = 36;
  // Filled in the order of adding, so the ids ascend and compare directly with the sorted result.
  ids in;
  in.push_back(node(64 + 24, y, z));
  in.push_back(node(64 + 400 - 24, 180, z));
  node(64 + 23, 200, z);
  node(64 + 400 - 23, 160, z);
  in.push_back(node(150, 128 + 24, z));
  in.push_back(node(250, 128 + 100 - 24, z));
  node(350, 128 + 23, z);
  node(400, 128 + 100 - 23, z);
  in.push_back(node(200, y, 16 + 8));
  in.push_back(node(300, y, 16 + 40 - 8));
  node(120, 190, 16 + 7);
  node(420, 190, 16 + 40 - 7);
  node(300, y, 10);  // below the cube: a negative voxel offset
  f.commit(model);
  EXPECT_EQ(evaluate(), in);
  // One batch holds the six accepted nodes; the rejected ones never reach the evaluator.
  EXPECT_EQ(eval.calls, std::vector<std::size_t>{in.size()});
}

TEST_F(Scoring, DecisionRuleNegativesAndRescoring) {
  // The third score is the same 0.75 throughout, so only the first two decide: a 0.25 in either
  // makes the node negative although the third is still the largest.
  eval.by_ratio = {{2, {0, 0, 0.75f}}, {3, {0, 0.25f, 0.75f}}, {4, {0.25f, 0, 0.75f}}};
  const auto yes = node(100, 178, 36, 2);
  const auto no_b = node(200, 178, 36, 3);
  const auto no_a = node(300, 178, 36, 4);
  f.commit(model);
  EXPECT_EQ(evaluate(), ids{yes});
  EXPECT_EQ(negatives, (trace::node_set{no_b, no_a}));
  // Negatives are not scored again; a positive node is, until proofread.
  EXPECT_EQ(evaluate(), ids{yes});
  // The first call scores all three nodes, the second only the positive one, because the two
  // negatives are now in the set.
  EXPECT_EQ(eval.calls, (std::vector<std::size_t>{3, 1}));
}

TEST_F(Scoring, BranchNodeIsListedOncePerEdge) {
  const auto b = f.add(200, 178, 36, 0);
  mark(200, 178, 36, 1);
  f.add(2000, 178, 36, b);
  f.add(200, 2000, 36, b);
  f.add(200, 178, 2000, b);
  // Its unmarked voxels would score positive, so only the examined flag keeps it out of the
  // result.
  const auto proofread = f.add(300, 178, 36, 0, tulk::misc_examined);
  f.add(2300, 178, 36, proofread);
  f.commit(model);
  EXPECT_EQ(evaluate(), (ids{b, b, b}));
}

TEST_F(Scoring, ShortPredictionLeavesItsNodesUnscored) {
  const auto a = node(100, 178, 36);
  const auto b = node(200, 178, 36);
  f.commit(model);
  // Two patches need 6 scores and get 5. The whole batch is given up, including node a, whose
  // three scores did arrive.
  eval.missing = 1;
  EXPECT_EQ(evaluate(), ids{});
  EXPECT_TRUE(negatives.empty());
  EXPECT_EQ(unscorable, (trace::node_set{a, b}));
  // Set aside for the run; predict still sees the (empty) call.
  eval.missing = 0;
  EXPECT_EQ(evaluate(), ids{});
  EXPECT_EQ(eval.calls, (std::vector<std::size_t>{2, 0}));
}

// Nodes of the model and of the job's delta go through the same batch but report differently: a
// positive model node is returned, a positive delta node gets its examined flag set in place. Only
// the model's negatives enter the negatives set.
TEST_F(Scoring, JobNodesJudgedPositiveAreFlaggedAndLinksNeverScored) {
  const auto existing = node(400, 178, 36, 3);
  f.commit(model);
  eval.by_ratio = {{2, {0, 0.25f, 0.75f}}, {3, {1, 0, 0}}};
  tulk::delta<tulk::add_patch_> d;
  d.nodes.emplace_back(tulk::node_attr(100, 178, 36), 0);   // 1: positive
  d.nodes.emplace_back(tulk::node_attr(150, 178, 36), 1);   // 2: link entry
  d.nodes.emplace_back(tulk::node_attr(250, 178, 36), 1);   // 3: not positive
  d.nodes.emplace_back(tulk::node_attr(100, 178, 500), 3);  // 4: outside
  d.links.emplace_back(2, tulk::link_id{existing, 0});
  mark(100, 178, 36, 1);
  // Marked with a positive ratio on purpose: if the link entry were scored, its flag would be set
  // and the check below would fail.
  mark(150, 178, 36, 1);
  mark(250, 178, 36, 2);
  EXPECT_EQ(evaluate(&d), ids{});
  // The three patches are the existing node and delta entries 1 and 3.
  EXPECT_EQ(eval.calls, std::vector<std::size_t>{3});
  EXPECT_TRUE(d.nodes[0].first.examined());
  for (std::size_t k : {1, 2, 3}) EXPECT_FALSE(d.nodes[k].first.examined()) << k;
  EXPECT_EQ(negatives, trace::node_set{existing});
}

TEST_F(Scoring, OtherVoxelTypesAreRefused) {
  node(100, 178, 36);
  f.commit(model);
  // The helper is built inside evaluate(), after this replacement, so it meets the 8-bit cube.
  cube = tulk::cube(tulk::cube_type::u8, {400, 100, 40});
  try {
    evaluate();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unsupported cube type");
  }
}

// The factor is 1 / m², with m the mean of the square roots. For {0, 16} the roots are 0 and 4, m
// is 2 and the factor 0.25; the scaled values {0, 4} then have a mean root of 1.
TEST(ScaleFactor, MeanSquareRootBecomesOne) {
  struct scale_case {
    std::vector<float> values;
    double factor;
  };
  for (const auto& c : std::vector<scale_case>{
           {{4, 4, 4, 4}, 0.25},
           {{0, 16}, 0.25},
           {{0, 0, 0}, 1},  // black: left as it is
       })
    EXPECT_DOUBLE_EQ(trace::get_scale_factor(c.values), c.factor);
  EXPECT_TRUE(std::isnan(trace::get_scale_factor({})));
  std::vector<float> v{1, 9};
  // Scales in place: the roots 1 and 3 have mean 2, so both values are multiplied by 0.25.
  trace::scale_patch(v);
  EXPECT_EQ(v, (std::vector<float>{0.25f, 2.25f}));
}

class Drivers : public ::testing::Test {
 protected:
  // The factories are shared by the whole process, so they are cleared here to keep one test's
  // evaluator out of the next.
  ~Drivers() override { trace::set_factories({}); }
  tulk_test::TempDir dir;
  tulk::affine_xform xform;
  tulk::edge_model model;
};

TEST_F(Drivers, ParameterFilesAndThePlaceholders) {
  const std::string params = (dir / "p").string();
  {
    tulk_test::stderr_capture err;
    trace::ConnectAlg alg("", xform, model);
    // For ConnectAlg an empty path means no evaluator and is silent, while EvaluateAlg refuses it,
    // as the table below shows.
    alg.evaluator("");
    EXPECT_EQ(alg.connector(), nullptr);
    EXPECT_EQ(alg.detector(), nullptr);
    EXPECT_EQ(alg.get_evaluator(), nullptr);
    EXPECT_EQ(err.take(), "");
  }
  struct refusal {
    const char* what;
    std::function<void()> make;
    const char* error;
  };
  // Has to run before the files are written. ConnectAlg looks for the path with ".pr" appended,
  // EvaluateAlg for the path itself, and their messages differ accordingly.
  for (const auto& r : std::vector<refusal>{
           {"no p.pr", [&] { trace::ConnectAlg("", xform, model).evaluator(params); }, "failed to open parameter file 2"},
           {"no p", [&] { (void)trace::EvaluateAlg(params, xform, model); }, "failed to open parameter file"},
           {"empty path", [&] { (void)trace::EvaluateAlg("", xform, model); }, "failed to open parameter file"},
       }) {
    try {
      r.make();
      ADD_FAILURE() << r.what;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.error) << r.what;
    }
  }
  tulk_test::write_file(dir / "p", "");
  tulk_test::write_file(dir / "p.pr", "");
  tulk_test::stderr_capture err;
  trace::ConnectAlg alg("", xform, model);
  alg.evaluator(params);
  EXPECT_EQ(alg.connector(), nullptr);
  ASSERT_NE(alg.detector(), nullptr);
  trace::EvaluateAlg ev(params, xform, model);
  // The placeholder returns no scores at all for a full patch, which the scoring has to treat as a
  // short answer.
  EXPECT_EQ(ev.evaluator()->predict(std::valarray<float>(trace::kPatchSize)).size(), 0u);
  EXPECT_EQ(err.take(), "not implemented\nnot implemented\nnot implemented\n");
}

TEST_F(Drivers, FactoriesAndTheJobWithAnEvaluator) {
  auto scripted = std::make_shared<scripted_eval>();
  // Installs the new set and returns the one it replaces, here still empty.
  const auto prev = trace::set_factories({[&] { return scripted; }, {}, {}});
  EXPECT_FALSE(prev.evaluator);
  EXPECT_EQ(trace::Evaluator::create(), scripted);

  tulk::cube c(tulk::cube_type::u16, {64, 64, 32});
  std::memset(c.data(), 0, c.zstride() * 32);
  EXPECT_TRUE(xform.update_direction_inv());
  trace::ConnectAlg alg("", xform, model);
  // The 7 is a sentinel in the proofread list: it shows whether a run replaced the list or left it
  // alone.
  trace::ConnectAlg::Job job{c, {0, 0, 0}, nullptr, {}, {7}};
  job.delta.nodes.emplace_back(tulk::node_attr(32, 32, 16), 0);
  // Out of order on purpose; the job sorts them by node and then by text, even when it has no
  // evaluator.
  job.delta.props = {{1, "b"}, {1, "a"}, {0xFFFFFFFF, "x"}};
  {
    // Without an evaluator the list stays as the algorithm left it.
    tulk_test::stderr_capture err;
    job(alg);
    EXPECT_NE(err.take(), "");
  }
  EXPECT_EQ(job.proofread, ids{7});
  EXPECT_EQ(job.delta.props, (std::vector<std::pair<std::uint32_t, std::string>>{{1, "a"}, {1, "b"}, {0xFFFFFFFF, "x"}}));
  EXPECT_TRUE(scripted->calls.empty());

  // The second run reuses the same job. The model is empty, so the list becomes empty, while the
  // delta's node at the cube's centre is scored and flagged.
  alg.set_evaluator(scripted);
  tulk_test::stderr_capture err;
  job(alg);
  EXPECT_EQ(job.proofread, ids{});
  EXPECT_EQ(scripted->calls, std::vector<std::size_t>{1});
  EXPECT_TRUE(job.delta.nodes[0].first.examined());
}

}  // namespace
