// The pluggable image-analysis objects of tulk-vivev: the patch evaluator,
// the detector and the tracing connector, their factories, and the patch
// geometry the evaluator and its training samples share.
//
// Patch: 16 slices of 48 rows of 48 columns of floats, value (i, j, k) at
// k * 2304 + j * 48 + i. Around a node at voxel (x, y, z), column i is voxel
// x - 24 + i, row j is y - 24 + j, slice k is z - 8 + k; a value is the
// 16-bit voxel / 65535, then times the patch's scale factor.
//
// Evaluator::predict gets n patches end to end and answers at least 3 n
// scores (a, b, c per patch); it is called from several pool threads at
// once without a lock. load reads what save wrote.
//
// The built-in objects are placeholders: EvaluatorDumb and DetectorDumb
// write "not implemented\n" to stderr on every call and return empty
// results; Connector::create() gives none. Tests put scripted objects in
// with set_factories; nothing else replaces them.
//
//   auto prev = tulk::trace::set_factories({[] { return std::make_shared<MyEval>(); }, {}, {}});
//   ...                                // Evaluator::create() gives MyEval
//   tulk::trace::set_factories(prev);  // back to the former makers
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <valarray>

#include "corelib/cube.hh"

namespace tulk::trace {

// Patch geometry.
inline constexpr std::uint32_t kPatchW = 48;  // columns (x)
inline constexpr std::uint32_t kPatchH = 48;  // rows (y)
inline constexpr std::uint32_t kPatchD = 16;  // slices (z)
inline constexpr std::size_t kPatchRow = kPatchW;
inline constexpr std::size_t kPatchSlice = std::size_t{kPatchW} * kPatchH;  // 2304
inline constexpr std::size_t kPatchSize = kPatchSlice * kPatchD;             // 36864
inline constexpr std::size_t kPatchBytes = kPatchSize * sizeof(float);       // 147456
// Where the node sits in its patch, and so the margins a node keeps from
// the border of a cube to be scored: 24 in x and y, 8 in z.
inline constexpr std::array<std::uint32_t, 3> kPatchCentre{kPatchW / 2, kPatchH / 2, kPatchD / 2};
// Scores per patch that predict returns.
inline constexpr std::size_t kScoresPerPatch = 3;

class Evaluator {
 public:
  // One training batch per call; blocks until one is ready.
  using batch_source = std::function<std::valarray<float>()>;

  virtual ~Evaluator();
  virtual void train(batch_source next_batch) = 0;
  virtual std::valarray<float> predict(const std::valarray<float>& patches) = 0;
  virtual void load(std::istream& in) = 0;
  virtual void save(std::ostream& out) const = 0;

  static std::shared_ptr<Evaluator> create();
};

class Detector {
 public:
  using result = std::array<std::uint64_t, 2>;

  virtual ~Detector();
  virtual result predict(cube_view<const void> c) = 0;
  virtual void load(std::istream& in) = 0;

  static std::shared_ptr<Detector> create();
};

// The tracing algorithm's object; none exists in this build.
class Connector {
 public:
  virtual ~Connector();
  // Once, right after creation, with the parameter path.
  virtual void init(const std::string& params) = 0;

  static std::shared_ptr<Connector> create();
};

class EvaluatorDumb final : public Evaluator {
 public:
  void train(batch_source next_batch) override;
  std::valarray<float> predict(const std::valarray<float>& patches) override;
  void load(std::istream& in) override;
  void save(std::ostream& out) const override;
};

class DetectorDumb final : public Detector {
 public:
  result predict(cube_view<const void> c) override;
  void load(std::istream& in) override;
};

// The three makers behind create(); an empty one stands for the built-in.
struct factories {
  std::function<std::shared_ptr<Evaluator>()> evaluator;
  std::function<std::shared_ptr<Detector>()> detector;
  std::function<std::shared_ptr<Connector>()> connector;
};

// Test seam: replaces the makers, returns the former ones. Not for use
// while another thread calls create().
factories set_factories(factories f);

// 1 / m^2, m the mean of the square roots of the values (summed in
// double): scaling by it makes that mean 1. Values must be >= 0. A black
// patch (m = 0) gets 1; an empty array NaN.
double get_scale_factor(std::span<const float> values);
// values *= get_scale_factor(values), each product in double.
void scale_patch(std::span<float> values);

// Fills patch (kPatchSize values) with the voxels around centre, a voxel
// position inside c, each / 65535: no scaling. c must hold 16-bit unsigned
// voxels and the whole patch must lie inside it (std::invalid_argument
// otherwise).
void cut_patch(const cube& c, const std::array<std::uint32_t, 3>& centre, std::span<float> patch);

}  // namespace tulk::trace
