/*
 * Exercises a file held in memory that is written through mutable_mem_file and then moved into a
 * mem_file for reading and sharing. Writers ask map_tail for free space, fill it and call add_tail
 * to make the bytes count; readers step through the content with map(off). The tests also look
 * into Head, which holds the page table and the reference count that copies share, so their
 * expected numbers are tied to its exact layout.
 */
#include "corelib/mem-file.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corelib/buffer.hh"
#include "testutil/stream-check.hh"

namespace {

using tulk::mem_file;
using tulk::mutable_mem_file;
namespace P = tulk::mem_file_PRIV;

// Steps by the size of the span that map returns, as a span ends at its page. The loop relies on
// map giving at least one byte for an offset below length().
std::string contents(const mem_file& f) {
  std::string out;
  for (std::uint64_t off = 0; off < f.length();) {
    auto s = f.map(off);
    EXPECT_FALSE(s.empty());
    out.append(s.data(), s.size());
    off += s.size();
  }
  return out;
}

// Declares n bytes written without touching them (the content is not read).
void grow_by(mutable_mem_file& f, std::uint64_t n) {
  // The tail is asked for again on each pass because one page may hold less than n.
  while (n > 0) {
    auto t = f.map_tail();
    std::uint64_t k = std::min<std::uint64_t>(t.size(), n);
    f.add_tail(k);
    n -= k;
  }
}

TEST(MemFile, SmallBlockTurnsIntoFirstPageWithoutMoving) {
  mutable_mem_file f(true);
  // 4048 is a 4096-byte block less the 48 bytes of the head in front; cap 0 means there is no page
  // table yet.
  auto first = f.map_tail();
  ASSERT_EQ(first.size(), 4048u);
  EXPECT_EQ(f.head()->cap, 0u);
  const std::string a = tulk_test::pattern_bytes(4048, 1);
  std::memcpy(first.data(), a.data(), a.size());
  f.add_tail(a.size());

  // The 48 bytes the head used become the rest of the first page.
  auto rest = f.map_tail();
  ASSERT_EQ(rest.size(), 48u);
  EXPECT_EQ(rest.data(), first.data() + 4048);
  // The head now sits in a block of its own, where 48 + 506 * 8 bytes make 4096.
  EXPECT_EQ(f.head()->cap, 506u);
  EXPECT_EQ(f.head()->npages, 1u);
  std::memset(rest.data(), 'x', 48);
  f.add_tail(48);

  auto page = f.map_tail();
  EXPECT_EQ(page.size(), 4096u);
  std::memset(page.data(), 'y', 10);
  f.add_tail(10);

  mem_file m(std::move(f));
  EXPECT_EQ(m.length(), 4106u);
  EXPECT_EQ(m.map(0).data(), first.data());
  EXPECT_EQ(m.map(0).size(), 4096u);
  EXPECT_EQ(contents(m), a + std::string(48, 'x') + std::string(10, 'y'));
}

// 2 MiB fills 512 small pages, so the table index of an offset changes its rule at 2097152. The
// other 300000 bytes take one full page of 262144 and 37856 bytes of the next, 514 pages in all.
TEST(MemFile, PagesAreFourKibUpToTwoMibThenQuarterMib) {
  constexpr std::uint64_t two_mib = 2097152;
  mutable_mem_file f(false);
  EXPECT_EQ(f.head()->cap, 506u);
  EXPECT_EQ(f.head()->ntail, 0u);
  const std::string data = tulk_test::pattern_bytes(two_mib + 300000, 2);
  f.append(std::string_view(data).substr(0, two_mib));
  EXPECT_EQ(f.head()->npages, 512u);
  EXPECT_EQ(f.map_tail().size(), 262144u);
  f.append(std::string_view(data).substr(two_mib));
  EXPECT_EQ(f.head()->npages, 514u);

  mem_file m(std::move(f));
  struct Case {
    std::uint64_t off, size;
  };
  // Offsets on both sides of each kind of page border: 4095 has one byte left in its page, 4096
  // starts a new one. Mapping at the very end is allowed and gives an empty span.
  const Case cases[] = {
      {0, 4096},           {4095, 1},
      {4096, 4096},        {two_mib - 1, 1},
      {two_mib, 262144},   {two_mib + 262143, 1},
      {two_mib + 262144, 300000 - 262144},
      {data.size() - 1, 1}, {data.size(), 0},
  };
  for (const Case& c : cases) {
    auto s = m.map(c.off);
    EXPECT_EQ(s.size(), c.size) << c.off;
    if (!s.empty()) {
      EXPECT_EQ(std::memcmp(s.data(), data.data() + c.off, s.size()), 0) << c.off;
    }
  }
  EXPECT_EQ(m.map(two_mib).data(), m.head()->pages()[512]);
  EXPECT_EQ(contents(m), data);
}

// With the 48-byte head, tables of 506, 1018 and 2042 pointers fill 4096, 8192 and 16384 bytes.
// Page 507 and page 1019 are the first that no longer fit the table before.
TEST(MemFile, PageTableGrowsFrom506To1018To2042) {
  mutable_mem_file f(false);
  const std::pair<std::uint64_t, std::uint64_t> steps[] = {{506, 506}, {507, 1018}, {1018, 1018},
                                                           {1019, 2042}};
  for (auto [pages, cap] : steps) {
    while (f.head()->npages < pages) grow_by(f, f.map_tail().size());
    EXPECT_EQ(f.head()->npages, pages);
    EXPECT_EQ(f.head()->cap, cap) << pages;
  }
  EXPECT_EQ(f.length(), 512 * 4096ull + (1019 - 512) * 262144ull);
}

// 3,000,000 bytes run past the 2 MiB mark, so both page sizes are used. Spans handed out early
// must stay valid while the table grows, which the address of byte 0 checks.
TEST(MemFile, RandomAppendsReadBackAndSpansStayPut) {
  std::mt19937_64 rng(3);
  for (bool small : {true, false}) {
    mutable_mem_file f(small);
    std::string want;
    const char* first_byte = nullptr;
    while (want.size() < 3'000'000) {
      std::string part = tulk_test::pattern_bytes(1 + rng() % 70000, rng());
      f.append(part);
      want += part;
      if (!first_byte) first_byte = f.map(0).data();
    }
    EXPECT_EQ(f.map(0).data(), first_byte);
    mem_file m(std::move(f));
    EXPECT_EQ(m.length(), want.size());
    EXPECT_EQ(contents(m), want);
  }
}

TEST(MemFile, CopiesShareOneCountedHead) {
  mutable_mem_file f;
  f.append("hello");
  mem_file a(std::move(f));
  const P::Head* h = a.head();
  {
    mem_file b = a;
    mem_file c;
    c = b;
    // a, b and c hold the head. The move into d passes on c's reference, so the count stays 3 and
    // c is left empty.
    EXPECT_EQ(h->refs.load(), 3u);
    EXPECT_EQ(c.head(), h);
    mem_file d(std::move(c));
    EXPECT_FALSE(c);
    EXPECT_EQ(h->refs.load(), 3u);
  }
  EXPECT_EQ(h->refs.load(), 1u);

  // Copies taken and dropped on several threads leave the count exact.
  std::vector<std::thread> threads;
  // The lambda captures a by value, so the closures hold references too; the count is read after
  // the joins.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([a] {
      for (int i = 0; i < 20000; ++i) {
        mem_file copy = a;
        ASSERT_EQ(copy.length(), 5u);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(h->refs.load(), 1u);
  // With a count of 1, an assignment that dropped the old head before taking the new one would
  // free the file it is about to keep.
  mem_file& same = a;
  a = same;  // self-assignment keeps the file
  EXPECT_EQ(h->refs.load(), 1u);
  EXPECT_EQ(contents(a), "hello");
}

// A default-made mem_file has no file and tests false; one made from an unwritten mutable_mem_file
// tests true. Both have length 0.
TEST(MemFile, EmptyFiles) {
  mem_file none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.length(), 0u);
  EXPECT_TRUE(none.map(0).empty());
  for (bool small : {true, false}) {
    mem_file m{mutable_mem_file(small)};
    EXPECT_TRUE(m);
    EXPECT_EQ(m.length(), 0u);
    EXPECT_TRUE(m.map(0).empty());
  }
}

TEST(MemFileDeathTest, MisuseStops) {
  mem_file m = [] {
    mutable_mem_file f;
    f.append("abc");
    return mem_file(std::move(f));
  }();
  // The file has 3 bytes: offset 3 would still be accepted, 4 is past the end.
  EXPECT_DEATH(m.map(4), "off <= len");
  mutable_mem_file f;
  // One byte more than even a fresh small block offers.
  EXPECT_DEATH(f.add_tail(4049), "n <= ntail");
}

TEST(Buffer, OneAllocationWithSixteenByteHead) {
  tulk::buffer_PRIV::Head* b = tulk::buffer_PRIV::alloc(100);
  EXPECT_EQ(b->refs.load(), 1u);
  EXPECT_EQ(b->len, 100u);
  EXPECT_EQ(b->data, reinterpret_cast<char*>(b) + 16);
  // Writes the full 100 bytes, so that a block too short for head plus data shows under a memory
  // checker.
  std::memset(b->data, 0x5a, 100);
  tulk::buffer_PRIV::destroy(b);
}

}  // namespace
