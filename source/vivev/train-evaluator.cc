/*
 * Balances labelled samples by class, lets producer threads turn them into batches for a learning
 * model and stores the parameters it arrives at. train_evaluator runs the steps in order: each
 * file is cut as it is loaded, the total is shuffled, run_training lets the BatchMakers fill one
 * BatchQueue that the evaluator drains, and save_parameters comes last, so a failed load or run
 * leaves the old parameter file alone. The producers share the queue and the samples, so both must
 * outlive them.
 */
#include "vivev/train-evaluator.hh"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "corelib/print.hh"
#include "vivev/sample-random.hh"
#include "vivev/temp-output.hh"
#include "vivev/trace-interfaces.hh"
#include "vivev/train-batches.hh"

namespace tulk::trace {
namespace {

constexpr std::size_t kClassCap = 100000000;
constexpr std::size_t kKeepFactor = 5, kKeepFloor = 2000, kKeepExtra = 1000;

unsigned default_producers() { return std::max(1u, std::thread::hardware_concurrency()); }

// The producer threads; joined on every way out.
class Producers {
 public:
  explicit Producers(BatchQueue& q) : _q(q) {}
  ~Producers() { stop(); }
  Producers(const Producers&) = delete;
  Producers& operator=(const Producers&) = delete;

  // The maker sits behind a unique_ptr because its thread holds a raw pointer to it: growing
  // _makers moves the owners, not the makers.
  void start(const std::vector<CompressedSample>& samples, unsigned index, std::uint32_t seed) {
    _makers.push_back(std::make_unique<BatchMaker>(samples, _q, index, seed));
    _threads.emplace_back([m = _makers.back().get()] { m->run(); });
  }
  // The queue is stopped before the joins: a producer waiting in push() on a full queue would
  // otherwise never return, and join() would wait forever. A second call, as from the destructor,
  // finds no joinable thread.
  void stop() {
    _q.stop();
    for (std::thread& t : _threads)
      if (t.joinable()) t.join();
  }
  // Reads counters that the producer threads write without a lock, so it must run after stop() has
  // joined them.
  std::uint64_t made() const {
    std::uint64_t n = 0;
    for (const auto& m : _makers) n += m->made();
    return n;
  }

 private:
  BatchQueue& _q;
  std::vector<std::unique_ptr<BatchMaker>> _makers;
  std::vector<std::thread> _threads;
};

void save_parameters(const Evaluator& ev, const std::string& params) {
  std::optional<vivev::TempOutput> out;
  try {
    out.emplace(params);
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to open output file");
  }
  ev.save(out->stream());
  const std::int64_t size = out->flushed_size();
  if (size < 0) throw std::runtime_error("failed to close file");
  // An empty result must not reach commit(), which would replace good parameters with nothing.
  if (size == 0) {
    std::cerr << str_glue("warning: no parameters saved; ", params, " left unchanged\n").str() << std::flush;
    return;
  }
  try {
    out->commit();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to close file");
  }
}

}  // namespace

// A smallest class of 300 counts as 2000 and gives 11000; one of 3000 gives 16000. The limit is
// above the smallest class's own size, so that class is kept whole.
std::size_t class_keep(std::size_t smallest) noexcept {
  return kKeepFactor * std::max(smallest, kKeepFloor) + kKeepExtra;
}

void keep_balanced(std::vector<CompressedSample>&& file, std::vector<CompressedSample>& out, std::mt19937& g) {
  std::vector<CompressedSample> pos, neg, neu;
  for (CompressedSample& s : file) (s.label > 0 ? pos : s.label < 0 ? neg : neu).push_back(std::move(s));
  file.clear();
  const std::size_t m = std::min({kClassCap, pos.size(), neg.size(), neu.size()});
  const std::size_t keep = class_keep(m);
  for (auto* cls : {&pos, &neg, &neu}) {
    // Shuffling before the cut makes the kept part a random choice, not the first samples of the
    // file. With 50000, 400 and 12000 samples keep is 11000, so 11000 + 400 + 11000 go to out,
    // still grouped by class.
    shuffle_samples(*cls, g);
    if (cls->size() > keep) cls->resize(keep);
    std::move(cls->begin(), cls->end(), std::back_inserter(out));
  }
}

std::vector<CompressedSample> load_training_samples(std::span<const std::string> files, std::mt19937& g,
                                                    std::ostream& log) {
  std::vector<CompressedSample> samples;
  for (const std::string& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::vector<CompressedSample> file;
    if (!load(file, in)) throw std::runtime_error("failed to load samples");
    keep_balanced(std::move(file), samples, g);
    log << str_glue("load samp: ", samples.size(), '\n').str() << std::flush;
  }
  return samples;
}

training_stats run_training(Evaluator& ev, const std::vector<CompressedSample>& samples, std::mt19937& g,
                            unsigned producers) {
  if (producers == 0) producers = default_producers();
  // samples must not be empty, or the modulo divides by zero; train_evaluator checks this
  // beforehand.
  const std::uint64_t first = g() % samples.size();
  BatchQueue q(samples.size(), first, kQueuedPerProducer * producers);
  training_stats st{producers, q.capacity(), 0, 0};
  std::exception_ptr trained;
  {
    Producers threads(q);
    for (unsigned i = 0; i < producers; ++i) threads.start(samples, i, g());
    try {
      ev.train([&q] { return q.pop(); });
    } catch (...) {
      trained = std::current_exception();
    }
    threads.stop();
    st.batches_made = threads.made();
  }
  st.peak_queued = q.peak();
  // A producer's error wins: it is why train() failed, if it did.
  if (auto e = q.error()) std::rethrow_exception(e);
  if (trained) std::rethrow_exception(trained);
  return st;
}

int train_evaluator(const std::string& params, std::span<const std::string> sample_files,
                    const training_settings& settings) {
  std::random_device dev("/dev/urandom");
  std::mt19937 g(dev());
  std::vector<CompressedSample> samples = load_training_samples(sample_files, g, std::cerr);
  if (samples.empty()) throw std::runtime_error("no training samples");
  // The samples arrive in blocks by file and class; producers take them in turn, so this shuffle
  // is what mixes the classes within a batch.
  shuffle_samples(samples, g);
  const std::shared_ptr<Evaluator> ev = Evaluator::create();
  {
    std::ifstream in(params, std::ios::binary);
    if (in) ev->load(in);
  }
  const training_stats st = run_training(*ev, samples, g, settings.producers);
  if (settings.stats) *settings.stats = st;
  save_parameters(*ev, params);
  return 0;
}

int train_command(const std::string& params, std::span<const std::string> sample_files, std::ostream& err) {
  try {
    return train_evaluator(params, sample_files);
  } catch (const std::exception& e) {
    err << str_glue("fatal: ", e.what(), '\n').str() << std::flush;
    return 1;
  }
}

}  // namespace tulk::trace
