/*
 * Makes the evaluator, detector and connector objects and prepares the patches an evaluator reads.
 * Each create asks one process-wide set of makers first and falls back to a placeholder, or to
 * null for the connector. For a patch, cut_patch fills the buffer and scale_patch then normalises
 * it in place.
 */
#include "vivev/trace-interfaces.hh"

#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace tulk::trace {
namespace {

// Built on first use, which the language makes thread-safe; later reads and swaps of the makers
// take no lock.
factories& current() {
  static factories f;
  return f;
}

void not_implemented() { std::cerr.write("not implemented\n", 16).flush(); }

}  // namespace

Evaluator::~Evaluator() = default;
Detector::~Detector() = default;
Connector::~Connector() = default;

std::shared_ptr<Evaluator> Evaluator::create() {
  if (const auto& f = current().evaluator) return f();
  return std::make_shared<EvaluatorDumb>();
}

std::shared_ptr<Detector> Detector::create() {
  if (const auto& f = current().detector) return f();
  return std::make_shared<DetectorDumb>();
}

std::shared_ptr<Connector> Connector::create() {
  if (const auto& f = current().connector) return f();
  return {};
}

factories set_factories(factories f) { return std::exchange(current(), std::move(f)); }

void EvaluatorDumb::train(batch_source) { not_implemented(); }

// The empty answer is shorter than three scores per patch, so EvaluateHelper::decide marks the
// model nodes it asked about as unscorable instead of negative.
std::valarray<float> EvaluatorDumb::predict(const std::valarray<float>&) {
  not_implemented();
  return {};
}

void EvaluatorDumb::load(std::istream&) { not_implemented(); }
void EvaluatorDumb::save(std::ostream&) const { not_implemented(); }

Detector::result DetectorDumb::predict(cube_view<const void>) {
  not_implemented();
  return {};
}

void DetectorDumb::load(std::istream&) { not_implemented(); }

// Values 0.04 and 0.36 have roots 0.2 and 0.6, so m is 0.4 and the factor 6.25; scaled to 0.25 and
// 2.25, their roots average 1.
double get_scale_factor(std::span<const float> values) {
  double sum = 0;
  for (const float v : values) sum += std::sqrt(v);
  const double m = sum / static_cast<double>(values.size());
  // A black patch stays black rather than turning into NaN.
  if (m == 0) return 1;
  return 1 / (m * m);
}

void scale_patch(std::span<float> values) {
  const double f = get_scale_factor(values);
  for (float& v : values) v = static_cast<float>(v * f);
}

void cut_patch(const cube& c, const std::array<std::uint32_t, 3>& centre, std::span<float> patch) {
  if (c.type() != cube_type::u16) throw std::invalid_argument("unsupported cube type");
  if (patch.size() != kPatchSize) throw std::invalid_argument("patch of wrong size");
  const auto sizes = c.sizes();
  for (int a = 0; a < 3; ++a) {
    const std::uint32_t half = kPatchCentre[static_cast<std::size_t>(a)];
    const std::uint32_t v = centre[static_cast<std::size_t>(a)];
    // Testing v < half first keeps the subtraction from wrapping. With an x size of 96, centre 72
    // gives 96 and fits, while 73 gives 97 and throws, before anything is written to patch.
    if (v < half || std::uint64_t{v} - half + 2 * half > sizes[static_cast<std::size_t>(a)])
      throw std::invalid_argument("patch outside the cube");
  }
  const std::uint32_t x0 = centre[0] - kPatchCentre[0], y0 = centre[1] - kPatchCentre[1],
                      z0 = centre[2] - kPatchCentre[2];
  const char* data = c.data();
  const std::uint64_t ystride = c.ystride();
  float* out = patch.data();
  for (std::uint32_t k = 0; k < kPatchD; ++k)
    for (std::uint32_t j = 0; j < kPatchH; ++j) {
      // Rows lie ystride bytes apart, sizes[1] of them to a slice, and a voxel takes 2 bytes. With
      // ystride 192, 96 rows, x0 = 3, y0 = 2 and z0 = 1, the first row starts at 192 * 98 + 6 =
      // 18822.
      const char* row = data + ystride * (std::uint64_t{z0 + k} * sizes[1] + y0 + j) + std::uint64_t{x0} * 2;
      for (std::uint32_t i = 0; i < kPatchW; ++i) {
        std::uint16_t v;
        // memcpy reads the voxel without assuming that the row is aligned for 16-bit access.
        std::memcpy(&v, row + 2 * i, 2);
        *out++ = static_cast<float>(v / 65535.0);
      }
    }
}

}  // namespace tulk::trace
