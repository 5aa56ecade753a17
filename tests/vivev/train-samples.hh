// Stored training samples for the trainer's tests: patches of a given
// content, compressed as the sample mode stores them.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "vivev/sample-file.hh"
#include "vivev/sample-zlib.hh"
#include "vivev/trace-interfaces.hh"

namespace train_testing {

using tulk::trace::CompressedSample;

// A patch of uniform noise in [0, 1), or of one value.
inline std::vector<float> noise_patch(unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> p(tulk::trace::kPatchSize);
  for (float& v : p) v = u(g);
  return p;
}

inline CompressedSample stored(const std::vector<float>& patch, std::int32_t label) {
  return {tulk::trace::compress_zlib(patch.data(), patch.size() * sizeof(float)), label};
}

// A patch that compresses well, so that many samples stay small.
inline std::vector<float> ramp_patch() {
  std::vector<float> p(tulk::trace::kPatchSize);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>(i % 48) / 48.0f;
  return p;
}

// labels[i] for sample i, all holding the same ramp patch.
inline std::vector<CompressedSample> samples_with(const std::vector<std::int32_t>& labels) {
  const CompressedSample proto = stored(ramp_patch(), 0);
  std::vector<CompressedSample> out(labels.size(), proto);
  for (std::size_t i = 0; i < labels.size(); ++i) out[i].label = labels[i];
  return out;
}

}  // namespace train_testing
