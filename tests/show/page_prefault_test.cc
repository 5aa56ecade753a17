// The page prefault helper: the pages of a range become resident without
// their content changing, also while the owner writes them; a range that is
// no longer mapped is passed over and later ranges are still taken.
#include "show/page-prefault.hh"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using tulk::show::PagePrefault;

const std::size_t PAGE = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// An anonymous mapping of its own, so residency says what the helper did.
struct Mapping {
  explicit Mapping(std::size_t pages) : bytes(pages * PAGE) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    start = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~Mapping() {
    if (start) munmap(start, bytes);
  }
  std::size_t resident() const {
    std::vector<unsigned char> in(bytes / PAGE);
    if (mincore(start, bytes, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (const unsigned char c : in) n += c & 1;
    return n;
  }
  char* start;
  std::size_t bytes;
};

bool kernel_populates() {
  Mapping m(1);
  return m.start && madvise(m.start, PAGE, MADV_POPULATE_WRITE) == 0;
}

// Waits up to 10 s for every page of `m` to be resident.
bool all_resident(const Mapping& m) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.resident() != m.bytes / PAGE) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(PagePrefault, PagesBecomeResidentAndKeepWhatTheOwnerWrote) {
  if (!kernel_populates()) GTEST_SKIP() << "kernel without MADV_POPULATE_WRITE";
  constexpr std::size_t pages = 3000;  // more than one step of the helper
  Mapping m(pages);
  ASSERT_NE(m.start, nullptr);
  ASSERT_EQ(m.resident(), 0u);
  PagePrefault warm;
  // Unaligned edges, as a heap block has: the pages around them are the
  // owner's to fault in.
  warm.add(m.start + 16, m.bytes - 16);
  // The owner writes while the helper works.
  for (std::size_t p = 0; p < pages; p += 7) std::memset(m.start + p * PAGE, static_cast<int>(p % 251) + 1, 64);
  Mapping later(64);
  warm.add(later.start, later.bytes);
  ASSERT_TRUE(all_resident(later));
  EXPECT_TRUE(all_resident(m));
  for (std::size_t p = 0; p < pages; ++p) {
    const char want = p % 7 == 0 ? static_cast<char>(p % 251 + 1) : 0;
    ASSERT_EQ(m.start[p * PAGE], want) << "page " << p;
    ASSERT_EQ(m.start[p * PAGE + PAGE - 1], 0) << "page " << p;
  }
}

TEST(PagePrefault, GoneRangeIsPassedOver) {
  if (!kernel_populates()) GTEST_SKIP() << "kernel without MADV_POPULATE_WRITE";
  Mapping next(32);
  ASSERT_NE(next.start, nullptr);
  char* gone;
  {
    Mapping m(32);
    gone = m.start;
  }  // unmapped before the helper sees it
  PagePrefault warm;
  warm.add(gone, 32 * PAGE);
  warm.add(next.start, next.bytes);
  EXPECT_TRUE(all_resident(next));
}

}  // namespace
