/*
 * Checks that loading a snapshot with several threads gives what the single-threaded decode gives.
 * Random models are encoded, opened through three kinds of in-memory stream buffer and loaded; the
 * answer, the model, the stream position and the number of threads used are then compared. Damaged
 * copies of the bytes go through a one-thread and a four-thread load, which must agree even when
 * both refuse. A record placed behind the snapshot shows that the stream stops exactly at its end.
 */
#include "corelib/snapshot-load.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "corelib/commit.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "testutil/model-random.hh"

namespace {

using tulk::model_state;
using tulk::snapshot_load_options;
using tulk_test::encode;
using tulk_test::model_random;

// A snapshot of many random edges, so that it splits into many shares.
model_state many_edges(model_random& r, std::size_t edges) {
  model_state m = r.make<model_state>();
  // Only edges are taken from the further models; the rest of m comes from the first. A whole
  // model's edges are added at a time, so the result can hold more than asked for.
  while (m.edges.size() < edges) {
    model_state more = r.make<model_state>();
    for (auto& e : more.edges) m.edges.push_back(std::move(e));
  }
  return m;
}

tulk::mem_file as_mem_file(const std::string& bytes) {
  tulk::mutable_mem_file f(false);
  f.append(bytes);
  return tulk::mem_file(std::move(f));
}

// The stream kinds that hold their rest in memory.
struct source {
  const char* name;
  // The span does not own its bytes, so the string passed in has to outlive the buffer that open
  // returns.
  std::function<std::unique_ptr<std::streambuf>(const std::string&)> open;
};
const source sources[] = {
    {"string buffer", [](const std::string& b) { return std::make_unique<std::stringbuf>(b); }},
    {"span", [](const std::string& b) { return std::make_unique<tulk::span_streambuf>(std::span<const char>(b)); }},
    {"memory file", [](const std::string& b) { return tulk::make_streambuf(as_mem_file(b)); }},
};

struct outcome {
  bool ok;
  model_state m;
  std::streamoff pos;
  unsigned threads;
};

outcome load(std::streambuf& sb, unsigned threads, std::size_t bytes_per_thread) {
  outcome o{false, {}, 0, 0};
  o.ok = tulk::load_snapshot(sb, o.m, {threads, bytes_per_thread, &o.threads});
  o.pos = sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  return o;
}

// Whatever the bytes, the shares give what the plain decode gives: the
// same answer, model and stream position.
void expect_plain_result(const source& src, const std::string& bytes) {
  auto plain_sb = src.open(bytes);
  const outcome plain = load(*plain_sb, 1, 1);
  auto shared_sb = src.open(bytes);
  // One byte per thread lets even these small inputs be split among the four threads.
  const outcome shared = load(*shared_sb, 4, 1);
  ASSERT_EQ(shared.ok, plain.ok);
  ASSERT_EQ(shared.pos, plain.pos);
  // After a refusal the models are left uncompared; only the answer and the position have to
  // match.
  if (plain.ok) {
    ASSERT_EQ(shared.m, plain.m);
  }
}

TEST(SnapshotLoad, SharesGiveThePlainDecode) {
  model_random r(38);
  for (const source& src : sources) {
    SCOPED_TRACE(src.name);
    unsigned most_threads = 0;
    for (int i = 0; i < 150; ++i) {
      const model_state m = many_edges(r, 1 + r.below(40));
      const tulk::commit_info next{7, "next", 1234, 99, tulk::delta_type::add_edge_};
      const std::string bytes = encode(m) + encode(next);
      {
        auto sb = src.open(bytes);
        const outcome o = load(*sb, 4, 1);
        ASSERT_TRUE(o.ok);
        ASSERT_EQ(o.m, m);
        // Threads are bounded by the edges there are to share: a model of 3 edges may use at most
        // 3, one of 40 at most 4.
        ASSERT_LE(o.threads, std::max<std::size_t>(std::min<std::size_t>(m.edges.size(), 4), 1));
        most_threads = std::max(most_threads, o.threads);
        tulk::commit_info got;
        ASSERT_TRUE(got.load(*sb));
        ASSERT_EQ(got, next);
      }
      // Damage as the fuzz tests do: bytes changed, inserted, cut out or cut off.
      for (int k = 0; k < 10; ++k) {
        std::string bad = bytes;
        const std::size_t at = r.below(static_cast<std::uint32_t>(bad.size()));
        switch (r.below(5)) {
          case 0: bad[at] = static_cast<char>(r.bits()); break;
          case 1: bad[at] = static_cast<char>(r.chance(50) ? 0xFF : 0x80); break;
          case 2: bad.insert(at, std::string(1 + r.below(12), '\xFF')); break;
          // erase stops at the end of the string, so a cut near the end just removes fewer bytes.
          case 3: bad.erase(at, 1 + r.below(8)); break;
          default: bad.resize(at); break;
        }
        expect_plain_result(src, bad);
      }
    }
    // Without this the comparisons would also pass if every load had quietly stayed on one thread.
    EXPECT_EQ(most_threads, 4u);
  }
}

// A snapshot of a few MiB behind another record in a memory file: its
// values straddle the file's 4 KiB and 256 KiB pages, and the stream stands
// just after it.
TEST(SnapshotLoad, MemoryFileAcrossPages) {
  model_random r(5);
  model_state m;
  m.commit_num = 77;
  for (std::uint32_t e = 0, id = 1; e < 6000; ++e) {
    model_state::edge edge;
    tulk::node_attr p({static_cast<std::int32_t>(r.bits()), 5, -5}, 3);
    for (int i = 0; i < 100; ++i) {
      edge.nodes.push_back(id++);
      p.ipos[0] += static_cast<std::int32_t>(r.below(3000)) - 1500;
      edge.points.push_back(p);
    }
    m.edges.push_back(std::move(edge));
  }
  m.logs = {"one", "two"};
  m.props = {{3, "state=end"}};
  const tulk::commit_info before{1, "before", 5, 6, tulk::delta_type::proofread_};
  const std::string bytes = encode(before) + encode(m) + encode(before);
  ASSERT_GT(bytes.size(), std::size_t{3} << 20);
  auto sb = tulk::make_streambuf(as_mem_file(bytes));
  tulk::commit_info got;
  ASSERT_TRUE(got.load(*sb));
  model_state back;
  unsigned threads = 0;
  // At 256 KiB per thread, the more than 3 MiB of input would fill over twelve shares, so the
  // limit of 4 is what decides.
  ASSERT_TRUE(tulk::load_snapshot(*sb, back, {4, 1 << 18, &threads}));
  EXPECT_EQ(threads, 4u);
  EXPECT_EQ(back, m);
  ASSERT_TRUE(got.load(*sb));
  EXPECT_EQ(got, before);
}

// Refusals stay those of the plain decode: counts the input cannot hold,
// lists of unequal length, and bytes no encoder writes.
TEST(SnapshotLoad, Refusals) {
  const struct {
    const char* name;
    // The explicit lengths keep the zero bytes in the literals. A number's low seven bits come
    // first, with the high bit set while more follow: five 0x80 bytes give 35 zero bits and 0x20
    // adds bit 5 above them, which makes 2^40.
    std::string bytes;
  } cases[] = {
      {"2^40 edges", std::string("\x07\x80\x80\x80\x80\x80\x20", 7) + std::string(100, '\0')},
      {"edge of 2^40 points", std::string("\x07\x01\x00\x80\x80\x80\x80\x80\x20", 9) + std::string(100, '\0')},
      {"edge with more ids than points", std::string("\x07\x02\x01\x05\x00\x00\x00\x00\x00", 9) + std::string(4, '\0')},
      {"point field of six bytes", std::string("\x07\x02\x00\x01\x80\x80\x80\x80\x80\x00\x00\x00\x00\x00\x00\x00", 16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const source& src : sources) {
      SCOPED_TRACE(src.name);
      auto sb = src.open(c.bytes);
      model_state m;
      EXPECT_FALSE(tulk::load_snapshot(*sb, m, {4, 1, nullptr}));
    }
  }
}

}  // namespace
