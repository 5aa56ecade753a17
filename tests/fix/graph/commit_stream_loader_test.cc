// The batched loading of a GET.COMMITS reply: any batch size stages what
// record-by-record loading stages, the first bad record stops it with its
// text and nothing applied, the client's own commits in the history's tail
// are skipped, the fiber driver calls back per batch on its own thread, and
// without a callback it ends as batch by batch would.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corelib/fiber.hh"
#include "fix/graph/commit-stream-loader.hh"
#include "load-testing.hh"
#include "testutil/repo-gen.hh"

namespace {

using namespace load_testing;
using status = tulk::commit_stream_loader::status;

// Gives one whole commit as text, header and delta together. An edge of two nodes recorded with
// nid0 1 takes the ids 1 and 2, which is why the records that follow it in these tests pass nid0 3
// and can name node 2.
template <class K>
std::string record(std::uint32_t id, std::uint32_t nid0, const tulk::delta<K>& d) {
  return tulk_test::text_of(record_file(id, nid0, d));
}

// Writes the commit info alone, so that a test can append a delta of its own, junk, or nothing at
// all.
std::string header(const tulk::commit_info& info) {
  std::stringbuf sb;
  info.save(sb);
  return std::move(sb).str();
}

// n generated commits, back to back as the server streams them.
std::string generated_stream(std::uint64_t seed, std::size_t n) {
  tulk_test::repo_generator gen(seed);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const tulk_test::generated_commit c = gen.next();
    // The header has to come first: its type decides how the delta bytes behind it are read.
    out += header(c.info) + c.delta;
  }
  return out;
}

// Stages the whole stream batch by batch; the model is left staged.
status stage_all(tulk::edge_model& m, const std::string& stream, tulk::commit_history& h, std::uint64_t upto,
                 std::size_t batch) {
  tulk::commit_stream_loader ld(m, tulk_test::file_of(stream), h, upto, batch);
  // Starting at more lets the loop make its first call; it then ends on done or refused, while a
  // damaged stream leaves through the exception.
  status s = status::more;
  while (s == status::more) s = ld.stage_batch();
  return s;
}

TEST(CommitStreamLoader, AnyBatchSizeStagesWhatRecordByRecordStages) {
  constexpr std::size_t n = 3000;
  const std::string stream = generated_stream(5, n);
  tulk::edge_model one_by_one;
  {
    // One buffer serves all records, so each load goes on at the byte where the one before it
    // ended.
    auto sb = tulk::make_streambuf(tulk_test::file_of(stream));
    for (std::size_t i = 0; i < n; ++i) {
      tulk::commit_info info;
      ASSERT_TRUE(info.load(*sb));
      tulk::edge_model::loader l(one_by_one);
      ASSERT_TRUE(tulk::delta_variant::do_select(info.type, [&](auto kind) {
        tulk::delta<decltype(kind)> d;
        // The delta goes to the model only if it could be read in full; either failure ends the
        // test here.
        return tulk::delta_traits<decltype(kind)>::load(d, *sb) && one_by_one.load(info.nid0, std::move(d));
      }));
    }
  }
  // All 3000 records are applied in one commit, as they are in the batched models below, so the
  // dumps differ only if the staging did.
  ASSERT_TRUE(commit(one_by_one));
  const std::string want = dump_of(one_by_one);
  // The sizes cover one record per batch, a size that does not divide 3000, the default, and one
  // larger than the stream.
  for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, tulk::commit_stream_loader::BATCH, n + 1}) {
    SCOPED_TRACE(batch);
    tulk::edge_model m;
    tulk::commit_history h;
    tulk::commit_stream_loader ld(m, tulk_test::file_of(stream), h, n, batch);
    EXPECT_EQ(ld.percent(), 0.0);
    std::size_t batches = 0;
    for (status s = status::more; s == status::more; ++batches) s = ld.stage_batch();
    // The count is n / batch rounded up: 3000 calls for 1, 429 for 7 and a single one for n + 1.
    // The call that stages the last record must itself return done; one more, empty call would
    // break the count.
    EXPECT_EQ(batches, (n + batch - 1) / batch);
    EXPECT_EQ(h.body_count(), n);
    EXPECT_EQ(ld.bytes_read(), stream.size());
    EXPECT_EQ(ld.percent(), 100.0);
    EXPECT_TRUE(m.lock_read()._nodes.empty()) << "staged, not applied";
    ASSERT_TRUE(commit(m));
    EXPECT_EQ(dump_of(m), want);
  }
}

struct damage_case {
  const char* what;
  std::string stream;
  std::uint64_t upto;
  std::string error;       // a thrown error's text, or "" for a refusal
  std::string refusal;     // refusal() after `refused`
  std::uint32_t body_after;
};

TEST(CommitStreamLoader, TheFirstBadRecordStopsTheLoadWithItsText) {
  const std::string first = record(0, 1, edge{{}, {}, {at(1), at(2)}});
  const std::string head = header({1, "ann", 0, 3, tulk::delta_type::add_prop_});
  // Each case ends at its first bad record, and body_after counts the good ones before it. In the
  // refused delta case record 0 makes nodes 1 and 2, record 1 names node 99, and the body stays at
  // 1; the third record is there to show that nothing behind a refusal is taken.
  const std::vector<damage_case> cases = {
      {"refused delta", first + record(1, 3, prop{{99, 0}, {}, "root=c"}) + first, 3, "",
       "the model refused commit 1 (add_prop_)", 1},
      {"out of order", first + record(2, 3, prop{{2, 0}, {}, "root=c"}), 3, "", "got 2 for commit 1", 1},
      {"repeated number", first + record(0, 3, prop{{2, 0}, {}, "root=c"}), 2, "", "got 0 for commit 1", 1},
      {"reply short of a record", first, 2, "commit file no commit info", "", 1},
      {"empty reply", "", 1, "commit file no commit info", "", 0},
      {"cut in a header", first + head.substr(0, 3), 2, "commit file no commit info", "", 1},
      {"header without delta", first + head, 2, "commit file no delta", "", 1},
      {"kind 0", header({0, "ann", 0, 1, tulk::delta_type::invalid}) + "xx", 1, "invalid delta type", "", 0},
      {"kind 2000", header({0, "ann", 0, 1, static_cast<tulk::delta_type>(2000)}) + "xx", 1, "invalid delta type2",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With batches of one the good record and the bad one fall into separate calls; with the
    // default size both are met in the same call. The outcome must not depend on that.
    for (const std::size_t batch : {std::size_t{1}, tulk::commit_stream_loader::BATCH}) {
      tulk::edge_model m;
      tulk::commit_history h;
      tulk::commit_stream_loader ld(m, tulk_test::file_of(c.stream), h, c.upto, batch);
      std::string error;
      status s = status::more;
      try {
        while (s == status::more) s = ld.stage_batch();
      } catch (const std::exception& e) {
        // The throw skips the assignment to s, which therefore still reads more; only the text
        // tells how such a case ended.
        error = e.what();
      }
      EXPECT_EQ(error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(s, status::refused);
        EXPECT_EQ(ld.refusal(), c.refusal);
      }
      // The good records before the damage stay counted even when they shared its batch.
      EXPECT_EQ(h.body_count(), c.body_after);
      EXPECT_TRUE(m.lock_read()._nodes.empty()) << "nothing applied";
    }
  }
}

TEST(CommitStreamLoader, OwnCommitsInTheTailAreNotExpectedFromTheStream) {
  tulk::edge_model m;
  tulk::commit_history h;
  h.add_tail(1);  // the client's own commit 1, already staged elsewhere
  const std::string stream =
      record(0, 1, edge{{}, {}, {at(1), at(2)}}) + record(2, 3, prop{{2, 0}, {}, "root=c"});
  // The stream carries only commits 0 and 2. After 0 the loader has to take 1 from the tail, or it
  // would refuse 2 as out of order.
  EXPECT_EQ(stage_all(m, stream, h, 3, 1), status::done);
  // Two commits came from the stream and one from the tail, which is empty afterwards.
  EXPECT_EQ(h.body_count(), 3u);
  EXPECT_TRUE(h.tail().empty());
  // Nothing left to load: done at once, nothing read.
  tulk::commit_stream_loader again(m, tulk_test::file_of("junk"), h, 3);
  // The body already holds 3 commits and upto is 3, so the loader is finished before its first
  // batch.
  EXPECT_TRUE(again.finished());
  EXPECT_EQ(again.stage_batch(), status::done);
  EXPECT_EQ(again.bytes_read(), 0u);
}

// The driver in a fiber on io with batches on pool: the callback's
// percentages and threads, and its own stop.
struct driven {
  // Stays at more when the driver throws, since the assignment is then never reached.
  status result = status::more;
  std::string error;
  std::vector<double> percents;
  // Falls to false at the first callback on a wrong thread and stays so. It is also true when no
  // callback ran, so it means something only beside the number of percentages.
  bool callbacks_at_home = true;
  std::uint32_t body_after = 0;
};

// stop_after 0: the driver without a callback.
driven drive(const std::string& stream, std::uint64_t upto, std::size_t stop_after, std::string* refusal = nullptr) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  tulk::edge_model m;
  tulk::commit_history h;
  driven out;
  // The lambda holds the locals by reference; they outlive the fiber because io.run() below drives
  // it before drive returns.
  auto f = tulk::spawn(io.get_executor(), [&](tulk::fiber_ctx& ctx) {
    tulk::commit_stream_loader ld(m, tulk_test::file_of(stream), h, upto, 100);
    try {
      if (stop_after == 0)
        out.result = tulk::load_commit_stream(ctx, io.get_executor(), pool.get_executor(), ld);
      else
        out.result = tulk::load_commit_stream(ctx, io.get_executor(), pool.get_executor(), ld,
                                              [&](const tulk::commit_stream_loader& l) {
                                                // Only the thread inside io.run() counts as home, so
                                                // a callback made on a pool thread would clear the
                                                // flag.
                                                out.callbacks_at_home &= io.get_executor().running_in_this_thread();
                                                out.percents.push_back(l.percent());
                                                // False asks the driver to stop. With stop_after 1
                                                // the first callback already returns it, as 1 < 1
                                                // fails; with 99 and three batches it is never
                                                // returned.
                                                return out.percents.size() < stop_after;
                                              });
    } catch (const std::exception& e) {
      out.error = e.what();
    }
    // Copied inside the fiber, because the loader ends with it.
    if (refusal) *refusal = ld.refusal();
    return 0;
  });
  io.run();
  pool.join();
  // Read only after the pool is joined, when no batch can still be changing the history.
  out.body_after = h.body_count();
  return out;
}

TEST(CommitStreamLoader, TheFiberDriverCallsBackAfterEachBatchOnItsOwnThread) {
  const std::string stream = generated_stream(8, 250);
  const driven all = drive(stream, 250, 99);
  EXPECT_EQ(all.error, "");
  EXPECT_EQ(all.result, status::done);
  EXPECT_EQ(all.body_after, 250u);
  EXPECT_TRUE(all.callbacks_at_home);
  // 250 commits in batches of 100 make 100, 100 and 50, and the last, shorter batch is reported
  // too.
  ASSERT_EQ(all.percents.size(), 3u);
  EXPECT_LT(all.percents[0], all.percents[1]);
  EXPECT_EQ(all.percents[2], 100.0);

  const driven stopped = drive(stream, 250, 1);
  // A stop asked for by the callback is reported as refused, with the first batch of 100 kept in
  // the history.
  EXPECT_EQ(stopped.result, status::refused);
  EXPECT_EQ(stopped.body_after, 100u);
  EXPECT_EQ(stopped.percents.size(), 1u);

  // Without its last byte the 250th delta is incomplete. The third batch throws after staging 49
  // commits, so the body holds 249 but only two batches reached the callback.
  const driven cut = drive(stream.substr(0, stream.size() - 1), 250, 99);
  EXPECT_EQ(cut.error, "commit file no delta");
  EXPECT_EQ(cut.percents.size(), 2u) << "the batches before the damage were reported";
  EXPECT_EQ(cut.body_after, 249u);
}

}  // namespace

namespace {

// Without a callback every batch is staged in one pool job: the same end,
// errors and refusals as batch by batch.
TEST(CommitStreamLoader, TheDriverWithoutCallbackStagesAllBatchesWithTheSameEnds) {
  const std::string stream = generated_stream(8, 250);
  const std::string first = record(0, 1, edge{{}, {}, {at(1), at(2)}});
  struct driver_case {
    const char* what;
    std::string stream;
    std::uint64_t upto;
    status result;
    std::string error, refusal;
    std::uint32_t body_after;
  };
  // The cut case expects more because the throw leaves the result at its initial value. Stopping
  // at 150 leaves the last 100 commits of the stream unstaged, and an upto of 0 is done even on an
  // empty stream, which would be an error if a commit were expected.
  const std::vector<driver_case> cases = {
      {"three batches", stream, 250, status::done, "", "", 250},
      {"stops at upto", stream, 150, status::done, "", "", 150},
      {"cut in the third batch", stream.substr(0, stream.size() - 1), 250, status::more, "commit file no delta", "",
       249},
      {"refused in the first batch", first + record(1, 3, prop{{99, 0}, {}, "root=c"}), 2, status::refused, "",
       "the model refused commit 1 (add_prop_)", 1},
      {"nothing to stage", "", 0, status::done, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string refusal;
    // The 0 picks the call without a callback; the loader's batch size is still 100, so the 250
    // commits span three batches here as well.
    const driven d = drive(c.stream, c.upto, 0, &refusal);
    EXPECT_EQ(d.error, c.error);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(d.body_after, c.body_after);
  }
}

}  // namespace
