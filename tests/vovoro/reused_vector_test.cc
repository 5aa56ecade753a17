// reused_vector: the room of a vector given back serves the next one of the
// same thread, empty; too large ones and those past the kept count are
// freed, and no other thread gets them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vovoro/reused-buffers.hh"

namespace {

using tulk::http_PRIV::reused_vector;

// Empties the calling thread's list, so that each test begins alike.
void drain_list() {
  std::vector<std::vector<char>> taken;
  for (std::size_t i = 0; i < reused_vector::kKept + 1; ++i) {
    reused_vector v;
    taken.push_back(std::move(*v));
  }
}

TEST(ReusedVector, TheNextOneStartsEmptyWithTheRoomGivenBack) {
  drain_list();
  const char* room = nullptr;
  {
    reused_vector v;
    v->assign(5000, 'x');
    room = v->data();
  }
  reused_vector next;
  EXPECT_TRUE(next->empty());
  EXPECT_GE(next->capacity(), 5000u);
  EXPECT_EQ(next->data(), room);
}

TEST(ReusedVector, TooLargeOnesAndThosePastTheCountAreFreed) {
  drain_list();
  {
    reused_vector big;
    big->resize(reused_vector::kLargest + 1);
  }
  EXPECT_EQ(reused_vector()->capacity(), 0u);

  {
    std::vector<reused_vector> many(reused_vector::kKept + 3);
    for (auto& v : many) v->resize(64);
  }
  std::vector<reused_vector> again(reused_vector::kKept + 1);
  for (std::size_t i = 0; i < reused_vector::kKept; ++i) EXPECT_GE(again[i]->capacity(), 64u) << i;
  EXPECT_EQ(again.back()->capacity(), 0u);
}

TEST(ReusedVector, AnotherThreadDoesNotGetTheRoom) {
  drain_list();
  {
    reused_vector v;
    v->resize(4096);
  }
  std::size_t there = 1;
  std::thread([&there] { there = reused_vector()->capacity(); }).join();
  EXPECT_EQ(there, 0u);
  EXPECT_GE(reused_vector()->capacity(), 4096u);
}

}  // namespace
