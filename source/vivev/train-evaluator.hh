// --train: offline training of the patch evaluator from sample files.
//
// Each file's samples are split by label sign, each class shuffled and cut
// to 5 x max(m, 2000) + 1000 (m the smallest class), so no class swamps
// the others; all files' samples are then shuffled together. One producer
// per hardware thread builds batches (train-batches.hh) while the
// evaluator's train() pulls them; then the parameters are written as
// "<params>.tmp" and renamed over <params>. When the evaluator wrote
// nothing, <params> stays as it was and a warning says so.
//
// Errors are std::runtime_error texts ("failed to read", "failed to load
// samples", "no training samples", a producer's error, "failed to open
// output file", "failed to close file"); train_command prints them as
// "fatal: <text>" and answers 1. Runs on the calling thread plus the
// producers, which have all ended when it returns or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "vivev/sample-file.hh"

namespace tulk::trace {

class Evaluator;

// What a training run did, for tests and benchmarks.
struct training_stats {
  std::size_t producers = 0;
  std::size_t queue_capacity = 0;
  std::size_t peak_queued = 0;
  std::uint64_t batches_made = 0;
};

struct training_settings {
  // 0: one per hardware thread (one when that is unknown).
  unsigned producers = 0;
  training_stats* stats = nullptr;
};

// Per file: the samples kept of each class at most, given the smallest
// class's size.
std::size_t class_keep(std::size_t smallest) noexcept;
// Appends file's positives, negatives and neutrals, each shuffled and cut
// to class_keep, to out.
void keep_balanced(std::vector<CompressedSample>&& file, std::vector<CompressedSample>& out, std::mt19937& g);
// Loads and balances every file in order; writes "load samp: <total>" to
// log after each.
std::vector<CompressedSample> load_training_samples(std::span<const std::string> files, std::mt19937& g,
                                                    std::ostream& log);

// Runs the producers while ev.train() pulls batches; raises a producer's
// error after every producer has ended.
training_stats run_training(Evaluator& ev, const std::vector<CompressedSample>& samples, std::mt19937& g,
                            unsigned producers);

// The whole of --train; 0, or throws.
int train_evaluator(const std::string& params, std::span<const std::string> sample_files,
                    const training_settings& settings = {});
// train_evaluator with its errors printed to err as "fatal: <text>": 1.
int train_command(const std::string& params, std::span<const std::string> sample_files, std::ostream& err);

}  // namespace tulk::trace
