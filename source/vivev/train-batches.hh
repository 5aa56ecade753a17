// The training batches of --train: the producers that turn stored samples
// into augmented batches and the bounded queue between them and the
// evaluator's train().
//
// Batch: 64 slots of 36865 floats; slot s holds a scaled patch in its first
// 36864 values and its training label in the last: 1 background, 2 two
// neurites near the centre, 3 one neurite. Stored label < 0 gives 1, 0
// gives 2, > 0 gives 3 alone (4 chances in 15) or mixed with a partner
// sample: 2 for a partner >= 0, 3 for a partner < 0. Label-1 slots are
// kept at half the rate.
//
// Threads: each BatchMaker runs on its own thread with its own generator
// and scratch patches; BatchQueue is shared (one mutex, one condition
// variable). A producer's error (a patch that does not inflate to 147456
// bytes: "failed to compress and decompress", its partner: "... 2"; a
// negative or NaN value: "invalid sample values") stops every producer and
// is raised by the consumer's next pop().
//
// Producer 0 prints "gen_batches: <n>" every 1024 batches and, with
// TULK_DEBUG set, writes that batch's slots as NRRD files into a folder
// made for the run by mkdtemp under TMPDIR (never fixed names in a shared
// folder).
//
//   BatchQueue q(samples.size(), first, 2 * producers);
//   std::jthread t([&] { BatchMaker(samples, q, 0, seed).run(); });
//   std::valarray<float> b = q.pop();
//   q.stop();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <span>
#include <valarray>
#include <vector>

#include "vivev/sample-file.hh"
#include "vivev/trace-interfaces.hh"

namespace tulk::trace {

inline constexpr std::size_t kBatchSlots = 64;
inline constexpr std::size_t kSlotSize = kPatchSize + 1;
inline constexpr std::size_t kBatchSize = kBatchSlots * kSlotSize;
// Batches each producer may have waiting in the queue.
inline constexpr std::size_t kQueuedPerProducer = 2;
// A producer writes its batch as debug NRRD files every this many batches.
inline constexpr std::uint64_t kDumpEvery = 1024;

inline constexpr float kLabelBackground = 1, kLabelCrowded = 2, kLabelSingle = 3;

// The flips and the transposition of one augmentation, from four draws.
struct patch_flips {
  bool column, row, slice, transpose;
  static patch_flips draw(std::mt19937& g);
  // The source index of the value at column i, row j, slice k.
  std::size_t source(std::uint32_t i, std::uint32_t j, std::uint32_t k) const noexcept;
};

// dest = src flipped (random) and scaled by src's scale factor.
void perturb(std::span<float> dest, std::span<const float> src, std::mt19937& g);
// a = a * scale(a) + flipped(b) * scale(b), the flips drawn from g.
void mix_patches(std::span<float> a, std::span<const float> b, std::mt19937& g);

class BatchQueue {
 public:
  BatchQueue(std::size_t samples, std::uint64_t first, std::size_t capacity);

  std::size_t sample_count() const noexcept { return _samples; }
  // The next stored sample in turn.
  std::uint64_t take_index();
  // Queues a finished batch, waiting while the queue is full; false (the
  // batch dropped) once stopped.
  bool push(std::valarray<float>&& batch);
  // The oldest batch, waiting for one; throws a producer's error.
  std::valarray<float> pop();
  // Ends the producers' waits; later pushes are refused.
  void stop();
  // Keeps the first error and stops.
  void fail(std::exception_ptr e);
  std::exception_ptr error() const;
  bool stopped() const;
  // The most batches that were ever waiting at once.
  std::size_t peak() const;
  std::size_t capacity() const noexcept { return _capacity; }

 private:
  const std::size_t _samples;
  const std::size_t _capacity;
  mutable std::mutex _mtx;
  std::condition_variable _cv;
  std::uint64_t _next;
  std::deque<std::valarray<float>> _queue;
  bool _stop = false;
  std::exception_ptr _error;
  std::size_t _peak = 0;
};

class BatchMaker {
 public:
  BatchMaker(const std::vector<CompressedSample>& samples, BatchQueue& q, unsigned index, std::uint32_t seed);

  // One batch.
  std::valarray<float> make();
  // Makes and queues batches until the queue stops; an error goes into the
  // queue instead of leaving the thread.
  void run() noexcept;
  std::uint64_t made() const noexcept { return _gen_batches; }

 private:
  // Inflates sample o into p: "failed to compress and decompress" (with the
  // suffix) unless it holds exactly one patch of values >= 0.
  void inflate(std::uint64_t o, std::vector<float>& p, const char* what);
  float fill_from_file(std::span<float> slot);
  // Writes the batch as debug NRRDs when debug output is on.
  void dump(const std::valarray<float>& batch) const;

  const std::vector<CompressedSample>& _samples;
  BatchQueue& _q;
  const unsigned _index;
  std::mt19937 _gen;
  std::vector<float> _scratch1, _scratch2;
  std::uint64_t _gen_batches = 0;
};

}  // namespace tulk::trace
