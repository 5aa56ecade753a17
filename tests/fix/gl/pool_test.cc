// The vertex buffer pool over the recording provider: which slot a polyline
// of n vertices gets, how buffers fill and are opened, how released slots
// come back, and what the pool leaves to its teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fix/vertex-array-manager.hh"
#include "recording-gl-funcs.hh"
#include "testutil/debug-lines.hh"

namespace {

using tulk::gl::canvas_vertex;
using tulk_test::gl_log;
using Pool = tulk::gl::canvas_vertex_pool<tulk_test::RecordingFuncs>;

// Drives the vertex buffer pool through a GL provider that logs calls as text, and checks slot
// indices, tiers, owners and the exact calls made. The log outlives a single test, so the fixture
// resets it first and empties the pool afterwards. Many tests allocate, drop the setup calls with
// take(), then act and compare what was logged since. Vertex arrays and buffers draw their names
// from one counter, so in a fresh pool the first pair is 1 and 2, the next 3 and 4.
class PoolTest : public ::testing::Test {
 protected:
  // The reset also has to undo settings such as init_ok = false, or one test's forced failure
  // would reach the next.
  void SetUp() override { gl_log().reset(); }
  // Runs after the failure test too, where the pool never made a buffer, so destroy_all has to
  // accept an empty pool.
  void TearDown() override { pool.destroy_all(); }

  // Matches on the prefix, so arguments and returned names don't matter. "glBufferData" does not
  // count glBufferSubData calls. Calls already removed by take() are not counted.
  std::size_t count_calls(const std::string& prefix) const {
    const auto& calls = gl_log().calls;
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }

  Pool pool;
};

TEST(LookupTier, SmallestPowerOfTwoThatHolds) {
  struct row {
    std::size_t n;
    unsigned tier;
  };
  // The tier is the exponent: 5 lies above 2^2 and within 2^3, so it gives 3, while 513 just
  // misses 2^9 and gives 10. There is no lower bound of 2 here; alloc_polyline adds that.
  for (auto [n, tier] : std::vector<row>{{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 3}, {9, 4}, {512, 9}, {513, 10},
                                         {1024, 10}})
    EXPECT_EQ(tulk::gl::lookup_tier(n), tier) << "n = " << n;
}

TEST_F(PoolTest, PolylineLengthChoosesTier) {
  struct row {
    std::size_t n;
    unsigned tier;
  };
  // Both ends are clamped. Lengths 1 and 2 would be tiers 0 and 1 but get tier 2, a slot of 4
  // vertices. From 1025 on the tier stays 11, a whole buffer, however long the line: 50000 gets
  // the same tier.
  const std::vector<row> rows{{1, 2},   {2, 2},   {3, 2},    {4, 2},    {5, 3},   {8, 3},
                              {9, 4},   {100, 7}, {1023, 10}, {1024, 10}, {1025, 11}, {50000, 11}};
  for (auto [n, tier] : rows) {
    auto i = pool.alloc_polyline(n, 7);
    EXPECT_EQ(pool.info(i).tier, tier) << "n = " << n;
  }
}

TEST_F(PoolTest, FirstSlotOfATierOpensAOneMebibyteBuffer) {
  auto i = pool.alloc_small(2, 42);
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(gl_log().take(), (std::vector<std::string>{
                                 "init",
                                 "init",
                                 "glGenVertexArrays(1) -> 1",
                                 "glBindVertexArray(1)",
                                 "glGenBuffers(1) -> 2",
                                 "glBindBuffer(GL_ARRAY_BUFFER, 2)",
                                 "glGetError()",
                                 "glEnableVertexAttribArray(0)",
                                 "glVertexAttribIPointer(0, 3, GL_INT, 16, 0)",
                                 "glEnableVertexAttribArray(1)",
                                 "glVertexAttribIPointer(1, 1, GL_UNSIGNED_INT, 16, 12)",
                                 "glGetError()",
                                 "glBindBuffer(GL_ARRAY_BUFFER, 2)",
                                 "glBufferData(GL_ARRAY_BUFFER, 1048576, null, GL_STATIC_DRAW)",
                                 "glGetError()",
                             }));
  const auto& slot = pool.info(i);
  EXPECT_EQ(slot.vao, 1u);
  EXPECT_EQ(slot.vbo, 2u);
  EXPECT_EQ(slot.first, 0);
  const auto& item = pool.items().at(1);
  // A tier 2 slot takes 4 * 16 = 64 bytes, and 1048576 / 64 = 16384, with one owner entry per
  // slot.
  EXPECT_EQ(item.owners.size(), 16384u);
  EXPECT_EQ(item.owners[0], 42u);
  EXPECT_EQ(item.tier, 2u);
}

TEST_F(PoolTest, BufferSizePerTier) {
  struct row {
    unsigned tier;
    std::size_t slots;
    const char* buffer_data;
  };
  // A buffer takes 1 MiB or 1024 slots, whichever is larger. Tier 5 slots are 32 * 16 = 512 bytes,
  // so 1 MiB holds 2048. At tier 6 both limits meet, and tier 8 needs 1024 * 256 * 16 = 4194304
  // bytes.
  const std::vector<row> rows{
      {2, 16384, "glBufferData(GL_ARRAY_BUFFER, 1048576, null, GL_STATIC_DRAW)"},
      {5, 2048, "glBufferData(GL_ARRAY_BUFFER, 1048576, null, GL_STATIC_DRAW)"},
      {6, 1024, "glBufferData(GL_ARRAY_BUFFER, 1048576, null, GL_STATIC_DRAW)"},
      {8, 1024, "glBufferData(GL_ARRAY_BUFFER, 4194304, null, GL_STATIC_DRAW)"},
      {10, 1024, "glBufferData(GL_ARRAY_BUFFER, 16777216, null, GL_STATIC_DRAW)"},
  };
  for (const auto& r : rows) {
    gl_log().take();
    auto i = pool.alloc_small(r.tier, 1);
    const auto calls = gl_log().take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), r.buffer_data), calls.end()) << "tier " << r.tier;
    EXPECT_EQ(pool.items().at(pool.info(i).vao).owners.size(), r.slots) << "tier " << r.tier;
  }
}

// owner_of divides a vertex number by the slot size and returns the owner with the remainder. With
// 4 vertices a slot, vertex 4 * 16383 + 3 falls in slot 16383, whose owner is 16384, at offset 3.
// The 16384 allocations fill the first buffer exactly, so the next one has to open another.
TEST_F(PoolTest, FullBufferOpensASecondAndIsNotRevisited) {
  std::vector<unsigned> got;
  for (unsigned k = 0; k < 16384; ++k) got.push_back(pool.alloc_small(2, k + 1));
  EXPECT_EQ(count_calls("glGenVertexArrays"), 1u);
  EXPECT_EQ(pool.info(got.back()).vao, 1u);
  EXPECT_EQ(pool.info(got.back()).first, 4 * 16383);

  auto next = pool.alloc_small(2, 99999);
  EXPECT_EQ(count_calls("glGenVertexArrays"), 2u);
  EXPECT_NE(pool.info(next).vao, 1u);
  EXPECT_EQ(pool.info(next).first, 0);
  // Slots stay where they were: the first buffer's owners are all kept.
  EXPECT_EQ(pool.owner_of(1, 4 * 16383 + 3), (std::pair<unsigned, unsigned>{16384, 3}));
  EXPECT_EQ(pool.owner_of(pool.info(next).vao, 2), (std::pair<unsigned, unsigned>{99999, 2}));
}

TEST_F(PoolTest, ReleasedSlotComesBackWithItsNewOwner) {
  auto a = pool.alloc_small(3, 10);
  auto b = pool.alloc_small(3, 11);
  auto c = pool.alloc_small(3, 12);
  pool.release(b);
  gl_log().take();
  EXPECT_EQ(pool.alloc_small(3, 99), b);
  EXPECT_TRUE(gl_log().take().empty());  // no GL work for a reused slot
  EXPECT_EQ(pool.info(b).tier, 3u);
  // Tier 3 slots hold 8 vertices, so b, the second one, keeps its start at 8. Vertex 13 then
  // reports owner 99 at offset 5, which shows that reuse overwrites the old owner 11.
  EXPECT_EQ(pool.info(b).first, 8);
  EXPECT_EQ(pool.owner_of(pool.info(b).vao, 8 + 5), (std::pair<unsigned, unsigned>{99, 5}));

  // Last released, first handed out; a fresh slot only once the list is empty.
  pool.release(a);
  pool.release(c);
  EXPECT_EQ(pool.alloc_small(3, 1), c);
  EXPECT_EQ(pool.alloc_small(3, 2), a);
  // All three earlier slots are in use again, so this is the fourth, starting at 3 * 8 = 24.
  EXPECT_EQ(pool.info(pool.alloc_small(3, 3)).first, 24);
}

// If a second release put the slot on the free list twice, two later allocations would share it
// and overwrite each other's vertices. The allocation after the reuse therefore has to give a
// different index.
TEST_F(PoolTest, SecondReleaseOfAFreeSlotChangesNothing) {
  auto a = pool.alloc_small(2, 1);
  auto big = pool.alloc_big(2);
  pool.release(a);
  pool.release(a);
  pool.release(big);
  pool.release(big);
  EXPECT_EQ(pool.alloc_small(2, 3), a);
  EXPECT_NE(pool.alloc_small(2, 4), a);
  EXPECT_EQ(pool.alloc_big(5), big);
  EXPECT_NE(pool.alloc_big(6), big);
}

// A freed tier 2 slot holds 4 vertices and could not take the 16 of tier 4, so a request of
// another tier must leave it on its own list.
TEST_F(PoolTest, ReleasedSlotsServeOnlyTheirOwnTier) {
  auto small = pool.alloc_small(2, 1);
  pool.release(small);
  auto other = pool.alloc_small(4, 2);
  EXPECT_NE(other, small);
  EXPECT_EQ(pool.info(other).tier, 4u);
  EXPECT_NE(pool.alloc_big(3), small);
}

TEST_F(PoolTest, WholeBufferIsReusedWithItsStorage) {
  auto big = pool.alloc_big(7);
  EXPECT_EQ(big, 1u);
  // whole_buffer is 11, one past the largest shared tier. Such a buffer is not divided into slots,
  // so owner_of returns the vertex number itself as the offset, 1500 below.
  EXPECT_EQ(pool.info(big).tier, Pool::whole_buffer);
  EXPECT_EQ(Pool::whole_buffer, 11u);
  EXPECT_EQ(count_calls("glBufferData"), 0u);  // sized at upload
  pool.release(big);
  gl_log().take();
  EXPECT_EQ(pool.alloc_big(8), big);
  EXPECT_TRUE(gl_log().take().empty());
  EXPECT_EQ(pool.owner_of(pool.info(big).vao, 1500), (std::pair<unsigned, unsigned>{8, 1500}));
}

TEST_F(PoolTest, IndexZeroIsNeverHandedOut) {
  std::set<unsigned> seen;
  for (int round = 0; round < 3; ++round) {
    std::vector<unsigned> got;
    for (unsigned n : {1u, 4u, 5u, 64u, 1024u, 1025u, 3000u}) got.push_back(pool.alloc_polyline(n, n));
    got.push_back(pool.alloc_big(0));
    for (auto i : got) {
      EXPECT_NE(i, 0u);
      seen.insert(i);
    }
    for (auto i : got) pool.release(i);
  }
  // Each round takes seven polylines and one whole buffer. Lengths 1 and 4 both land in tier 2,
  // and 1025 and 3000 take whole buffers as well, but everything is held until the round ends, so
  // the eight indices differ.
  EXPECT_EQ(seen.size(), 8u);  // the second and third rounds reuse the first's slots
}

TEST_F(PoolTest, UploadWritesOnlyTheSlotOrSizesAWholeBuffer) {
  auto first = pool.alloc_small(3, 1);
  auto second = pool.alloc_small(3, 2);
  auto big = pool.alloc_big(3);
  std::vector<canvas_vertex> pts(5, canvas_vertex{{1, 2, 3}, 4});
  std::vector<canvas_vertex> many(2000, canvas_vertex{{1, 2, 3}, 4});
  gl_log().take();
  pool.upload(second, pts);
  pool.upload(big, many);
  (void)first;
  // The second tier 3 slot starts at vertex 8, byte 8 * 16 = 128, and 5 points make 80 bytes; the
  // slot's last 3 vertices are not written. The whole buffer is given storage of just 2000 * 16 =
  // 32000 bytes.
  EXPECT_EQ(gl_log().take(), (std::vector<std::string>{
                                 "glBindBuffer(GL_ARRAY_BUFFER, 2)",
                                 "glBufferSubData(GL_ARRAY_BUFFER, 128, 80, data)",
                                 "glGetError()",
                                 "glBindBuffer(GL_ARRAY_BUFFER, 4)",
                                 "glBufferData(GL_ARRAY_BUFFER, 32000, data, GL_STATIC_DRAW)",
                                 "glGetError()",
                             }));
}

// Staged polylines go up one call per run of adjacent slots in a buffer.
TEST_F(PoolTest, StagedSlotsGoUpOneCallPerRun) {
  struct staging {
    std::size_t slot;  // index into the slots below
    std::size_t n;
  };
  struct row {
    const char* name;
    std::vector<staging> staged;
    // Offsets and sizes are vertices times 16. In the first row the run goes from vertex 0 to the
    // third point of slot 2, 16 + 3 = 19 vertices or 304 bytes, including the unused end of slot
    // 0. glGetError comes once per flush, not once per run.
    std::vector<std::string> calls;
  };
  // Slots 0..3: tier 3 (vbo 2, first vertex 0, 8, 16, 24); 4: tier 4
  // (vbo 4); 5: a whole buffer (vbo 6).
  const std::vector<row> rows{
      {"adjacent slots join, the last one's tail stays out",
       {{0, 5}, {1, 8}, {2, 3}},
       {"glBindBuffer(GL_ARRAY_BUFFER, 2)", "glBufferSubData(GL_ARRAY_BUFFER, 0, 304, data)", "glGetError()"}},
      {"a slot left out splits the run",
       {{0, 8}, {2, 8}},
       {"glBindBuffer(GL_ARRAY_BUFFER, 2)", "glBufferSubData(GL_ARRAY_BUFFER, 0, 128, data)",
        "glBindBuffer(GL_ARRAY_BUFFER, 2)", "glBufferSubData(GL_ARRAY_BUFFER, 256, 128, data)", "glGetError()"}},
      {"a slot before the run starts another",
       {{1, 2}, {0, 2}},
       {"glBindBuffer(GL_ARRAY_BUFFER, 2)", "glBufferSubData(GL_ARRAY_BUFFER, 128, 32, data)",
        "glBindBuffer(GL_ARRAY_BUFFER, 2)", "glBufferSubData(GL_ARRAY_BUFFER, 0, 32, data)", "glGetError()"}},
      {"another buffer between keeps each run open",
       {{2, 8}, {4, 10}, {3, 1}},
       {"glBindBuffer(GL_ARRAY_BUFFER, 2)", "glBufferSubData(GL_ARRAY_BUFFER, 256, 144, data)",
        "glBindBuffer(GL_ARRAY_BUFFER, 4)", "glBufferSubData(GL_ARRAY_BUFFER, 0, 160, data)", "glGetError()"}},
      {"a whole buffer gets its storage",
       {{5, 2000}},
       {"glBindBuffer(GL_ARRAY_BUFFER, 6)", "glBufferData(GL_ARRAY_BUFFER, 32000, data, GL_STATIC_DRAW)",
        "glGetError()"}},
      {"nothing staged, nothing sent", {}, {}},
  };
  // The table relies on this order: a fresh pool gives the four tier 3 slots consecutive places in
  // buffer 2, then opens buffers 4 and 6.
  std::vector<unsigned> slots;
  for (unsigned k = 0; k < 4; ++k) slots.push_back(pool.alloc_small(3, k + 1));
  slots.push_back(pool.alloc_small(4, 5));
  slots.push_back(pool.alloc_big(6));
  for (const auto& r : rows) {
    for (const auto& [slot, n] : r.staged) {
      const auto out = pool.stage(slots[slot], n);
      ASSERT_EQ(out.size(), n) << r.name;
    }
    gl_log().take();
    // The flush must also forget what was staged, because the next row uses the same pool. The
    // last row stages nothing and would otherwise resend the row before it.
    pool.flush();
    EXPECT_EQ(gl_log().take(), r.calls) << r.name;
  }
}

// Each staged polyline's points land at its slot's place in the run.
TEST_F(PoolTest, StagedPointsLandAtTheirSlots) {
  std::vector<unsigned> slots;
  for (unsigned k = 0; k < 3; ++k) slots.push_back(pool.alloc_small(2, k + 1));
  // Start of the staged run, worked out again from the newest span: slot k begins 4 * k vertices
  // in, so stepping back that far reaches slot 0. It is read before flush, while the run is still
  // staged.
  const canvas_vertex* base = nullptr;
  for (unsigned k = 0; k < 3; ++k) {
    auto out = pool.stage(slots[k], 3);
    for (auto& v : out) v = canvas_vertex{{int(k), 0, 0}, k};
    // The run may move as it grows: only the newest span is valid.
    base = out.data() - 4 * k;
  }
  for (unsigned k = 0; k < 3; ++k)
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(base[4 * k + i].second, k) << k << " " << i;
  pool.flush();
}

TEST_F(PoolTest, UnknownVertexArrayHasNoOwner) {
  pool.alloc_small(2, 5);
  EXPECT_FALSE(pool.owner_of(77, 0).has_value());
}

TEST_F(PoolTest, FailedFunctionTableThrowsAndMakesNothing) {
  gl_log().init_ok = false;
  EXPECT_THROW(
      {
        try {
          pool.alloc_small(2, 1);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "failed to initialize opengl functions");
          // Rethrown because EXPECT_THROW has to see the exception leave the block; the catch is
          // there just to check the message.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(pool.alloc_big(1), std::runtime_error);
  // Each allocation tries the function table again and stops there, so no GL name is made and
  // nothing needs deleting.
  EXPECT_EQ(gl_log().take(), (std::vector<std::string>{"init failed", "init failed"}));
  EXPECT_TRUE(pool.arrays().empty());
}

TEST_F(PoolTest, TeardownDeletesNewestFirstAndSilencesTheWarning) {
  pool.alloc_small(2, 1);  // vao 1, vbo 2
  pool.alloc_big(2);       // vao 3, vbo 4
  gl_log().take();
  auto lines = tulk_test::capture_debug([&] { pool.destroy_all(); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(gl_log().take(), (std::vector<std::string>{
                                 "glDeleteBuffers(4)",
                                 "glDeleteVertexArrays(3)",
                                 "glGetError()",
                                 "glDeleteBuffers(2)",
                                 "glDeleteVertexArrays(1)",
                                 "glGetError()",
                             }));
  EXPECT_TRUE(pool.arrays().empty());
  // The entry for index 0 survives the teardown, which keeps 0 out of the indices handed out
  // later.
  EXPECT_EQ(pool.infos().size(), 1u);
  // An emptied pool starts again from index 1.
  EXPECT_EQ(pool.alloc_small(2, 1), 1u);
}

// alloc_small accepts tiers up to 10; 11 belongs to alloc_big. EXPECT_DEATH runs the statement in
// a child process, so the abort does not end the test run and the pool in this process stays
// empty. Without the fixture, the log is reset by hand.
TEST(PoolDeathTest, TierAboveTheLastIsABrokenInvariant) {
  gl_log().reset();
  Pool pool;
  EXPECT_DEATH(pool.alloc_small(11, 1), "tier<=Tiers");
}

}  // namespace
