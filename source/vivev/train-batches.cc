/*
 * Turns compressed samples into batches of labelled, randomly flipped and scaled patches, and
 * hands them to training through a bounded queue. A maker takes sample indices from the queue,
 * inflates and perhaps mixes the patches in its scratch buffers, fills a batch and pushes it; the
 * consumer pops. The queue's one mutex guards the next index, the waiting batches, the stop flag
 * and the first error. A maker's exception travels through the queue and is raised again in the
 * consumer's pop.
 */
#include "vivev/train-batches.hh"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "corelib/cube.hh"
#include "corelib/output-file.hh"
#include "corelib/print.hh"
#include "vivev/sample-zlib.hh"
#include "vivev/train-synth.hh"

namespace tulk::trace {
namespace {

// The synthetic share of a batch, per mille: amplitude x exp(-batches /
// decay) + offset. Both are 0 here: every slot comes from the files.
constexpr double kSynthAmplitude = 0, kSynthDecay = 2000, kSynthOffset = 0;
// Draws that keep a stored positive alone (above 10 of 0..14).
constexpr std::uint32_t kMixChoices = 15, kAloneAbove = 10;
// How far ahead of a sample its mixing partner is taken.
constexpr std::uint64_t kPartnerSpread = 10000;

constexpr std::uint32_t kLastCol = kPatchW - 1, kLastRow = kPatchH - 1, kLastSlice = kPatchD - 1;

// A private folder for the debug NRRDs, made once per run under TMPDIR,
// so that no fixed name in a shared folder is ever written.
class DumpFolder {
 public:
  // Null when debug output is off or the folder cannot be made.
  static const DumpFolder* get() {
    // Tested before the static, so nothing is created while debug output is off. The folder is
    // tried once: after a failure _fd stays -1 and later calls return null without another
    // attempt.
    if (!_print_on()) return nullptr;
    static const DumpFolder folder;
    return folder._fd >= 0 ? &folder : nullptr;
  }
  int fd() const noexcept { return _fd; }

 private:
  DumpFolder() {
    const char* env = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
    // real path.
    std::string tmpl = std::string(env && *env ? env : "/tmp") + "/tulk-vivev-train-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      print("no folder for debug patches: ", std::strerror(errno));
      return;
    }
    _fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    print("debug patches in ", tmpl);
  }
  ~DumpFolder() {
    if (_fd >= 0) ::close(_fd);
  }
  int _fd = -1;
};

}  // namespace

// One draw per statement keeps the order fixed, so the same generator state gives the same flips.
patch_flips patch_flips::draw(std::mt19937& g) {
  patch_flips f;
  f.column = g() & 1;
  f.row = g() & 1;
  f.slice = g() & 1;
  f.transpose = g() & 1;
  return f;
}

// Maps a destination voxel to the index it is read from: mirror first, then swap column and row.
// Voxel (0, 0, 0) with only the column flip reads kLastCol; with transpose as well it reads
// kLastCol * kPatchRow. The swap stays inside the slice only if patches are as wide as they are
// high.
std::size_t patch_flips::source(std::uint32_t i, std::uint32_t j, std::uint32_t k) const noexcept {
  const std::uint32_t c = column ? kLastCol - i : i;
  const std::uint32_t r = row ? kLastRow - j : j;
  const std::uint32_t s = slice ? kLastSlice - k : k;
  return s * kPatchSlice + (transpose ? c * kPatchRow + r : r * kPatchRow + c);
}

// dest and src must not overlap: a flipped read could otherwise hit a voxel that was already
// overwritten.
void perturb(std::span<float> dest, std::span<const float> src, std::mt19937& g) {
  const double s = get_scale_factor(src);
  const patch_flips f = patch_flips::draw(g);
  std::size_t at = 0;
  for (std::uint32_t k = 0; k < kPatchD; ++k)
    for (std::uint32_t j = 0; j < kPatchH; ++j)
      for (std::uint32_t i = 0; i < kPatchW; ++i) dest[at++] = static_cast<float>(src[f.source(i, j, k)] * s);
}

// Works in place, since a is read and written at the same index; b must be a separate buffer. Both
// factors are taken before the loop because the sum changes a.
void mix_patches(std::span<float> a, std::span<const float> b, std::mt19937& g) {
  const patch_flips f = patch_flips::draw(g);
  const double sa = get_scale_factor(a);
  const double sb = get_scale_factor(b);
  std::size_t at = 0;
  for (std::uint32_t k = 0; k < kPatchD; ++k)
    for (std::uint32_t j = 0; j < kPatchH; ++j)
      for (std::uint32_t i = 0; i < kPatchW; ++i, ++at)
        a[at] = static_cast<float>(a[at] * sa + b[f.source(i, j, k)] * sb);
}

BatchQueue::BatchQueue(std::size_t samples, std::uint64_t first, std::size_t capacity)
    : _samples(samples), _capacity(capacity), _next(first) {}

// Wraps after the last sample: with 3 samples and a start of 2 the indices are 2, 0, 1, 2. The
// sample count must not be zero, and the start index is handed out unreduced, so it must be below
// the count.
std::uint64_t BatchQueue::take_index() {
  std::lock_guard lock(_mtx);
  const std::uint64_t o = _next;
  _next = (o + 1) % _samples;
  return o;
}

// Blocks while the queue is full. False means the queue was stopped and the batch was not queued,
// so the maker should end.
bool BatchQueue::push(std::valarray<float>&& batch) {
  {
    std::unique_lock lock(_mtx);
    _cv.wait(lock, [&] { return _stop || _queue.size() < _capacity; });
    if (_stop) return false;
    _queue.push_back(std::move(batch));
    _peak = std::max(_peak, _queue.size());
  }
  // Makers and the consumer wait on the same condition variable; waking just one could pick a
  // thread whose condition still does not hold.
  _cv.notify_all();
  return true;
}

std::valarray<float> BatchQueue::pop() {
  std::valarray<float> b;
  {
    std::unique_lock lock(_mtx);
    _cv.wait(lock, [&] { return _error || _stop || !_queue.empty(); });
    // An error comes before batches still queued, and is raised again on every later call. After a
    // plain stop the queued batches are still handed out first.
    if (_error) std::rethrow_exception(_error);
    // train() pulled after the run was stopped: nothing will come.
    if (_queue.empty()) throw std::logic_error("no more training batches");
    b = std::move(_queue.front());
    _queue.pop_front();
  }
  _cv.notify_all();
  return b;
}

void BatchQueue::stop() {
  {
    std::lock_guard lock(_mtx);
    _stop = true;
  }
  _cv.notify_all();
}

void BatchQueue::fail(std::exception_ptr e) {
  {
    std::lock_guard lock(_mtx);
    // Only the first error is kept. Setting _stop too releases makers blocked in push.
    if (!_error) _error = std::move(e);
    _stop = true;
  }
  _cv.notify_all();
}

std::exception_ptr BatchQueue::error() const {
  std::lock_guard lock(_mtx);
  return _error;
}

bool BatchQueue::stopped() const {
  std::lock_guard lock(_mtx);
  return _stop;
}

std::size_t BatchQueue::peak() const {
  std::lock_guard lock(_mtx);
  return _peak;
}

BatchMaker::BatchMaker(const std::vector<CompressedSample>& samples, BatchQueue& q, unsigned index,
                       std::uint32_t seed)
    : _samples(samples), _q(q), _index(index), _gen(seed), _scratch1(kPatchSize), _scratch2(kPatchSize) {}

void BatchMaker::inflate(std::uint64_t o, std::vector<float>& p, const char* what) {
  bool whole = false;
  try {
    whole = decompress_zlib(p.data(), kPatchBytes, _samples[o].data);
  } catch (const std::system_error&) {
    // Not gzip at all: as much a broken sample as a short one.
  }
  if (!whole) throw std::runtime_error(what);
  for (float v : p)
    if (!(v >= 0)) throw std::runtime_error("invalid sample values");
}

float BatchMaker::fill_from_file(std::span<float> slot) {
  const std::uint64_t o = _q.take_index();
  inflate(o, _scratch1, "failed to compress and decompress");
  const std::int32_t t = _samples[o].label;
  float label = t < 0 ? kLabelBackground : kLabelCrowded;
  if (t > 0) {
    // Draws 11 to 14 of 0 to 14 leave the positive alone, about 4 in 15; the others mix in a
    // partner.
    if (_gen() % kMixChoices > kAloneAbove) {
      label = kLabelSingle;
    } else {
      // The partner lies 10000 to 19999 places ahead, wrapped. With 50000 samples, o = 45000 and a
      // draw of 6000, it is 61000 % 50000 = 11000. In a small set it can be the sample itself.
      const std::uint64_t partner = (o + _gen() % kPartnerSpread + kPartnerSpread) % _samples.size();
      inflate(partner, _scratch2, "failed to compress and decompress 2");
      mix_patches(_scratch1, _scratch2, _gen);
      // A background partner adds no second positive, so the mix still counts as single.
      label = _samples[partner].label < 0 ? kLabelSingle : kLabelCrowded;
    }
  }
  perturb(slot, _scratch1, _gen);
  return label;
}

std::valarray<float> BatchMaker::make() {
  std::valarray<float> batch(0.0f, kBatchSize);
  const auto share = static_cast<std::uint32_t>(
      std::exp(-static_cast<double>(_gen_batches) / kSynthDecay) * kSynthAmplitude + kSynthOffset);
  std::valarray<float> synth, synth_label;
  // No increment in the header: s moves on only when a slot is kept, so a rejected background is
  // redrawn into the same slot with a new sample index.
  for (std::size_t s = 0; s < kBatchSlots;) {
    const std::span<float> slot(&batch[s * kSlotSize], kSlotSize);
    float label;
    // With share at 0 this is never true, but the draw still advances the generator and so affects
    // the sequence a seed gives.
    if (_gen() % 1000 < share) {
      gen_samples(synth, synth_label, 1, _gen);
      perturb(slot.first(kPatchSize), std::span<const float>(&synth[0], kPatchSize), _gen);
      label = synth_label[0];
    } else {
      label = fill_from_file(slot.first(kPatchSize));
    }
    slot[kPatchSize] = label;
    // Background slots are overwritten every other time: half the rate.
    if (std::abs(label - kLabelBackground) < 0.1f && (_gen() & 1) == 0) continue;
    ++s;
  }
  return batch;
}

void BatchMaker::dump(const std::valarray<float>& batch) const {
  const DumpFolder* folder = DumpFolder::get();
  if (folder == nullptr) return;
  for (std::size_t s = 0; s < kBatchSlots; ++s) {
    const float* slot = &batch[s * kSlotSize];
    char name[64];
    std::snprintf(name, sizeof name, "convinput-samp-%08zu-.nrrd", static_cast<std::size_t>(slot[kPatchSize]));
    try {
      write_output_file_at(folder->fd(), name, {}, [&](std::ostream& os) {
        nrrd_output out(os, true);
        out.finish_impl(slot, cube_type::f32, {kPatchW, kPatchH, kPatchD}, kPatchRow * sizeof(float),
                        kPatchSlice * sizeof(float), nullptr, nullptr);
      });
    } catch (const std::exception& e) {
      print("debug patch not written: ", e.what());
    }
  }
}

// Nothing may escape a noexcept function without ending the process, so every exception is passed
// to fail.
void BatchMaker::run() noexcept {
  try {
    for (;;) {
      std::valarray<float> batch = make();
      // Done before the push, which moves the batch away. Batch 0 qualifies too, and only the
      // maker with index 0 reports.
      if (_gen_batches % kDumpEvery == 0 && _index == 0) {
        std::cerr << str_glue("gen_batches: ", _gen_batches, '\n').str() << std::flush;
        dump(batch);
      }
      if (_q.stopped()) return;
      ++_gen_batches;
      if (!_q.push(std::move(batch))) return;
    }
  } catch (...) {
    _q.fail(std::current_exception());
  }
}

}  // namespace tulk::trace
