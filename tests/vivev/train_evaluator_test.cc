// --train in-process with a scripted evaluator: the batches it pulls, the
// producers' bound, the parameter file, and a broken patch raised as the
// run's fatal error.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/temp-dir.hh"
#include "train-samples.hh"
#include "vivev/train-batches.hh"
#include "vivev/train-evaluator.hh"

namespace {

using namespace tulk::trace;
using train_testing::noise_patch;
using train_testing::samples_with;
using train_testing::stored;

// Pulls `pulls` batches, checks their shape, lingers so that unbounded
// producers would run ahead, and saves `params`.
class ScriptedEvaluator final : public Evaluator {
 public:
  ScriptedEvaluator(int pulls, std::string params) : _pulls(pulls), _params(std::move(params)) {}

  // Each next() hands over one batch or raises the producers' error, which then leaves this method
  // as an exception. The pause comes after the last pull, when nothing drains the queue and just
  // its capacity can hold the producers back.
  void train(batch_source next) override {
    for (int i = 0; i < _pulls; ++i) {
      const std::valarray<float> b = next();
      ++pulled;
      ASSERT_EQ(b.size(), kBatchSlots * kSlotSize);
      for (std::size_t s = 0; s < kBatchSlots; ++s) {
        const float label = b[s * kSlotSize + kPatchSize];
        EXPECT_TRUE(label == 1 || label == 2 || label == 3) << label;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::valarray<float> predict(const std::valarray<float>&) override { return {}; }
  // getline drops the newline, so tests compare the loaded text without it.
  void load(std::istream& in) override { std::getline(in, loaded); }
  void save(std::ostream& out) const override { out << _params; }

  int pulled = 0;
  std::string loaded;

 private:
  int _pulls;
  std::string _params;
};

class TrainRun : public testing::Test {
 protected:
  // The factories are global to the process, so a scripted one left in place would leak into later
  // tests.
  void TearDown() override { set_factories(_saved); }

  std::shared_ptr<ScriptedEvaluator> use(int pulls, std::string params) {
    auto ev = std::make_shared<ScriptedEvaluator>(pulls, std::move(params));
    // The factory returns the very object the test holds, so its counters can be read after the
    // run. Call use() once per test: a second call would overwrite _saved with the scripted
    // factories, and TearDown could not restore the earlier ones.
    _saved = set_factories({[ev] { return ev; }, {}, {}});
    return ev;
  }

  // The stream is closed when the function returns, so the file is complete before a run opens it.
  std::string sample_file(const std::string& name, const std::vector<CompressedSample>& s) {
    const std::string path = (tmp / name).string();
    std::ofstream out(path, std::ios::binary);
    save(s, out);
    return path;
  }

  tulk_test::TempDir tmp{"train-run"};

 private:
  factories _saved;
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(TrainRun, PullsBatchesFromBoundedProducersAndSavesParameters) {
  const auto ev = use(5, "params v2\n");
  const std::vector<std::string> files{sample_file("a.samp", samples_with({1, -1, 0, 1, -1, 0, 0, 1})),
                                       sample_file("b.samp", samples_with({-1, 0, 1}))};
  const std::string params = (tmp / "p").string();
  tulk_test::write_file(params, "params v1\n");
  training_stats st;
  EXPECT_EQ(train_evaluator(params, files, {.producers = 3, .stats = &st}), 0);
  EXPECT_EQ(ev->pulled, 5);
  EXPECT_EQ(ev->loaded, "params v1");  // training goes on from the stored parameters
  EXPECT_EQ(read(params), "params v2\n");
  EXPECT_FALSE(std::filesystem::exists(params + ".tmp"));
  EXPECT_EQ(st.producers, 3u);
  // Two places for each of the 3 producers.
  EXPECT_EQ(st.queue_capacity, 6u);
  // For the check that follows, 5 pulled, 6 queued and 3 in hand allow 14 batches at most.
  // Producers that ignored the bound could go on through the evaluator's pause.
  EXPECT_LE(st.peak_queued, st.queue_capacity);
  // Pulled, queued, and one in the hands of each producer at most.
  EXPECT_LE(st.batches_made, 5 + st.queue_capacity + st.producers);
}

TEST_F(TrainRun, ABrokenPatchIsTheRunsFatalError) {
  // So many pulls that the error arrives while the evaluator is still asking for batches. The text
  // must never reach the parameter file.
  use(1000, "never\n");
  // A patch one value short stands beside good ones; every sample is taken
  // in turn, so a producer meets it within a batch.
  const std::vector<float> good = noise_patch(2);
  const std::vector<float> shorter(good.begin(), good.end() - 1);
  // Label 0 keeps every sample in use, and 64 slots go round the 20 samples more than three times.
  // The expected message lacks the trailing 2, so the short patch has to be met as a slot's own
  // sample, not as a partner.
  std::vector<CompressedSample> s(20, stored(good, 0));
  s[7] = stored(shorter, 0);
  const std::vector<std::string> files{sample_file("bad.samp", s)};
  // No such file exists yet, and the run still gets as far as the bad patch: missing parameters
  // are no error.
  const std::string params = (tmp / "p").string();
  std::ostringstream err;
  EXPECT_EQ(train_command(params, files, err), 1);
  EXPECT_EQ(err.str(), "fatal: failed to compress and decompress\n");
  EXPECT_FALSE(std::filesystem::exists(params));
  EXPECT_FALSE(std::filesystem::exists(params + ".tmp"));
}

TEST_F(TrainRun, FileAndParameterFailures) {
  use(1, "");
  const std::string good = sample_file("g.samp", samples_with({1, 0, -1}));
  std::string cut = read(good);
  // Ten bytes off the end leave the last sample incomplete.
  cut.resize(cut.size() - 10);
  tulk_test::write_file(tmp / "cut.samp", cut);
  // This file is read without a load error but yields no samples, which is a failure with its own
  // message.
  tulk_test::write_file(tmp / "empty.samp", std::string(1, '\0'));
  struct failure_case {
    std::vector<std::string> files;
    std::string params;
    std::string error;
  };
  const failure_case cases[] = {
      {{(tmp / "missing.samp").string()}, (tmp / "p").string(), "fatal: failed to read\n"},
      {{good, (tmp / "cut.samp").string()}, (tmp / "p").string(), "fatal: failed to load samples\n"},
      {{(tmp / "empty.samp").string()}, (tmp / "p").string(), "fatal: no training samples\n"},
      {{good}, (tmp / "nodir" / "p").string(), "fatal: failed to open output file\n"},
  };
  // In the second case a good file comes first: one bad file fails the whole run. In the last one
  // the samples are fine and just the folder for the output is absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::ostringstream err;
    EXPECT_EQ(train_command(c.params, c.files, err), 1);
    EXPECT_EQ(err.str(), c.error);
  }
}

}  // namespace
