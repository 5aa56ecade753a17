// The shared loading parts without a server: when step-wise applications
// are due, which snapshots are worth caching, and the snapshot dump.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "fix/model-sync.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;

// A reply of `bytes` in records of 100 bytes, read 1024 records a batch:
// how many batches end past a mark.
std::size_t due_batches(std::uint64_t bytes) {
  tulk::progress_marks marks(bytes);
  std::size_t n = 0;
  for (std::uint64_t read = 0; read < bytes;) {
    // The cap makes the last batch end at exactly 100 percent, so the final mark is reached even
    // when the size is no multiple of 102,400. With bytes = 500,000 the loop reads 102,400,
    // 204,800, 307,200, 409,600 and then 500,000.
    read = std::min(bytes, read + 1024 * 100);
    // due() adds 0 or 1, however many marks the batch passed.
    n += marks.due(static_cast<double>(read) * 100.0 / static_cast<double>(bytes));
  }
  return n;
}

TEST(ProgressMarks, StepsFollowTheReplySize) {
  struct row {
    std::uint64_t bytes;
    double step;
    std::size_t applications;
  };
  // The sizes sit on both sides of 1 MiB (1,048,576) and 10 MiB (10,485,760), and each limit
  // belongs to the finer step. At 1,048,576 bytes a batch is about 9.8 percent, so the 25 percent
  // marks fall in four different batches; at 10,485,760 it is just under 1 percent, so all 20
  // marks are met separately.
  for (const row r : {row{500'000, 100, 1}, row{1'048'575, 100, 1}, row{1'048'576, 25, 4}, row{5'000'000, 25, 4},
                      row{10'485'759, 25, 4}, row{10'485'760, 5, 20}, row{20'000'000, 5, 20}}) {
    EXPECT_EQ(tulk::progress_marks(r.bytes).step(), r.step) << r.bytes;
    EXPECT_EQ(due_batches(r.bytes), r.applications) << r.bytes;
  }
}

TEST(ProgressMarks, OneJumpOverSeveralMarksIsOneApplication) {
  tulk::progress_marks m(5'000'000);
  EXPECT_FALSE(m.due(24.9));
  // 80 passes the marks 25, 50 and 75 in one call and uses up all three, so 99 finds nothing new
  // before 100.
  EXPECT_TRUE(m.due(80));
  EXPECT_FALSE(m.due(99));
  EXPECT_TRUE(m.due(100));
  // The mark at 100 is spent by the call before; repeating the same percentage is not due again.
  EXPECT_FALSE(m.due(100));
}

TEST(SnapshotCaching, OnlyAboveSixteenMiB) {
  EXPECT_FALSE(tulk::snapshot_worth_caching(0));
  // The limit is strict: exactly 16 MiB is still not cached.
  EXPECT_FALSE(tulk::snapshot_worth_caching(16'777'216));
  EXPECT_TRUE(tulk::snapshot_worth_caching(16'777'217));
}

// A model committed from generated commits.
class Dump : public ::testing::Test {
 protected:
  void SetUp() override {
    tulk_test::repo_generator gen(5, {.ends_on_own_nodes = false});
    std::stringbuf sb;
    for (int i = 0; i < 3000; ++i) {
      const auto c = gen.next();
      // Each header goes directly before its own delta in one buffer, the order in which the
      // loader reads the records.
      c.info.save(sb);
      sb.sputn(c.delta.data(), static_cast<std::streamsize>(c.delta.size()));
    }
    tulk::commit_history h;
    tulk::commit_stream_loader ld(m, tulk_test::file_of(std::move(sb).str()), h, 3000);
    auto st = tulk::commit_stream_loader::status::more;
    while (st == tulk::commit_stream_loader::status::more) st = ld.stage_batch();
    // A fatal failure here keeps the test body from running on a half-built model.
    ASSERT_EQ(st, tulk::commit_stream_loader::status::done) << ld.refusal();
    // Staging alone does not commit; the tests need the updater's apply() to have put the records
    // into the model.
    tulk::edge_model::updater up(m);
    ASSERT_TRUE(up.apply());
  }
  tulk::edge_model m;
  tulk_test::TempDir dir;
};

TEST_F(Dump, WritesASnapshotThatLoadsBackAndTakesOffWhatItCounted) {
  m.loaded_bytes() = 20'000'000;
  const fs::path file = dir / "cache";
  ASSERT_TRUE(tulk::dump_snapshot(m, 3000, 19'999'000, file));
  // 20,000,000 - 19,999,000 = 1000: the counted bytes are subtracted, not reset to zero, so bytes
  // loaded beyond them stay counted.
  EXPECT_EQ(m.loaded_bytes().load(), 1000u);
  const std::string bytes = tulk_test::read_file(file);
  EXPECT_EQ(bytes, tulk_test::text_of(m.lock_read().dump_state(3000)));
  tulk::model_state st;
  std::stringbuf sb(bytes);
  ASSERT_TRUE(st.load(sb));
  EXPECT_EQ(st.commit_num, 3000u);
}

TEST_F(Dump, AFailedWriteKeepsTheCountAndTheOldFile) {
  m.loaded_bytes() = 20'000'000;
  const fs::path file = dir / "cache";
  fs::create_directory(file);
  tulk_test::write_file(file / "x", "old");  // a folder in the way cannot be replaced
  EXPECT_FALSE(tulk::dump_snapshot(m, 3000, 19'999'000, file));
  EXPECT_EQ(m.loaded_bytes().load(), 20'000'000u);
  EXPECT_EQ(tulk_test::read_file(file / "x"), "old");
}

TEST_F(Dump, TheCountIsTakenUnderTheViewsLockAndATailSkipsTheDump) {
  m.loaded_bytes() = 20'000'000;
  const fs::path file = dir / "cache";
  // A skipped dump returns false just as a failed write does; this flag shows that the callback
  // was really asked.
  bool asked = false;
  EXPECT_FALSE(tulk::dump_snapshot(
      m,
      [&]() -> std::optional<std::uint32_t> {
        asked = true;
        return std::nullopt;  // the history has a tail
      },
      19'999'000, file));
  EXPECT_TRUE(asked);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(m.loaded_bytes().load(), 20'000'000u);
  // The same model and count dump normally once the callback gives a number, so the skip before
  // left nothing behind.
  ASSERT_TRUE(tulk::dump_snapshot(m, [] { return std::optional<std::uint32_t>(3000); }, 19'999'000, file));
  EXPECT_EQ(m.loaded_bytes().load(), 1000u);
}

TEST(EmptySnapshot, OnlyNoCommitAndNoContentIsEmpty) {
  const auto bytes = [](std::uint32_t commits, bool log) {
    tulk::model_state st;
    st.commit_num = commits;
    if (log) st.logs.push_back("a log");
    std::stringbuf sb;
    EXPECT_TRUE(st.save(sb));
    return tulk_test::file_of(std::move(sb).str());
  };
  EXPECT_TRUE(tulk::is_empty_snapshot(bytes(0, false)));
  EXPECT_FALSE(tulk::is_empty_snapshot(bytes(1, false)));
  EXPECT_FALSE(tulk::is_empty_snapshot(bytes(0, true)));
  // Bytes that do not decode count as not empty, and the call returns false rather than throwing.
  EXPECT_FALSE(tulk::is_empty_snapshot(tulk_test::file_of("no snapshot")));
}

}  // namespace
