// Damaged server replies into a graph model that already holds commits:
// GET.COMMITS streams cut, flipped, with huge counts, records dropped,
// renumbered, swapped or given ids out of range, and GET.MODEL snapshots
// cut and flipped. Every copy ends in one of the loader's own refusals or
// errors, or in a model that commits and stays consistent; a refused
// stream leaves the committed model exactly as it was. Memory stays near
// the reply's size: the program counts live heap bytes through its own
// operator new. The damage is seeded: TULK_MUTATION_ROUNDS sets the copies
// per kind (a sanitizer run takes many more).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fix/graph/commit-stream-loader.hh"
#include "graph-testing.hh"
#include "load-testing.hh"
#include "testutil/model-random.hh"
#include "testutil/repo-gen.hh"
#include "testutil/heap-peak.hh"

using tulk_test::peak_watch;

namespace {

using load_testing::dump_of;
using load_testing::picture_of;
using status = tulk::commit_stream_loader::status;

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::uint32_t BASE = 40;    // commits committed before the reply
constexpr std::uint32_t LATEST = 90;  // the repository's commit count

int rounds() {
  const char* v = std::getenv("TULK_MUTATION_ROUNDS");
  return v ? std::atoi(v) : 300;
}

std::string header_bytes(const tulk::commit_info& info) {
  std::stringbuf sb;
  EXPECT_TRUE(info.save(sb));
  return std::move(sb).str();
}

// A repository's history as the generator makes it: the records as they
// stand, so that damage can renumber, drop or reorder them.
std::vector<tulk_test::generated_commit> history() {
  tulk_test::repo_generator gen(77, {.ends_on_own_nodes = false});
  std::vector<tulk_test::generated_commit> out;
  for (std::uint32_t i = 0; i < LATEST; ++i) out.push_back(gen.next());
  return out;
}

std::string stream_of(const std::vector<tulk_test::generated_commit>& records, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < records.size(); ++i) out += header_bytes(records[i].info) + records[i].delta;
  return out;
}

// One kind of damage: the reply the loader gets, from the records of the
// commits it lacks.
struct damage {
  const char* name;
  std::function<std::string(tulk_test::model_random&, std::vector<tulk_test::generated_commit>)> make;
};

std::uint32_t below(tulk_test::model_random& r, std::size_t n) { return r.below(static_cast<std::uint32_t>(n)); }

const std::vector<damage>& damages() {
  using rnd = tulk_test::model_random;
  using recs = std::vector<tulk_test::generated_commit>;
  static const std::vector<damage> all = {
      {"cut anywhere",
       [](rnd& r, recs v) {
         std::string s = stream_of(v, 0);
         return s.substr(0, below(r, s.size()));
       }},
      {"bytes flipped",
       [](rnd& r, recs v) {
         std::string s = stream_of(v, 0);
         for (int k = 1 + static_cast<int>(r.below(3)); k > 0; --k)
           s[below(r, s.size())] ^= static_cast<char>(1 + r.below(255));
         return s;
       }},
      {"a count made huge",
       [](rnd& r, recs v) {
         // Five bytes of a varint near its top, over whatever stood there.
         std::string s = stream_of(v, 0);
         const std::size_t at = below(r, s.size() - 5);
         const char huge[] = {'\xff', '\xff', '\xff', '\xff', r.chance(50) ? '\x0f' : '\x07'};
         s.replace(at, 5, huge, 5);
         return s;
       }},
      {"a delta cut mid-record, then garbage",
       [](rnd& r, recs v) {
         const std::size_t k = below(r, v.size());
         v[k].delta.resize(below(r, v[k].delta.size() + 1));
         v.resize(k + 1);
         std::string s = stream_of(v, 0);
         for (std::uint32_t n = r.below(64); n > 0; --n) s += static_cast<char>(r.below(256));
         return s;
       }},
      {"a record dropped",
       [](rnd& r, recs v) {
         v.erase(v.begin() + below(r, v.size()));
         return stream_of(v, 0);
       }},
      {"a record dropped and the rest renumbered",
       [](rnd& r, recs v) {
         // The ids run on, so that later deltas name nodes that never came.
         const std::size_t k = below(r, v.size());
         v.erase(v.begin() + static_cast<std::ptrdiff_t>(k));
         for (std::size_t i = k; i < v.size(); ++i) --v[i].info.id;
         v.push_back(v.back());
         ++v.back().info.id;
         return stream_of(v, 0);
       }},
      {"two records swapped and renumbered",
       [](rnd& r, recs v) {
         const std::size_t a = below(r, v.size() - 1);
         std::swap(v[a], v[a + 1]);
         std::swap(v[a].info.id, v[a + 1].info.id);
         return stream_of(v, 0);
       }},
      {"ids, first node ids and kinds out of range",
       [](rnd& r, recs v) {
         auto& info = v[below(r, v.size())].info;
         switch (r.below(4)) {
           case 0:
             info.id = 0xFFFFFFFF;
             break;
           case 1:
             info.nid0 = 0xFFFFFFFF - r.below(3);
             break;
           case 2:
             info.nid0 = r.below(3);
             break;
           default:
             info.type = static_cast<tulk::delta_type>(r.chance(50) ? 0 : 1025 + r.below(20));
             break;
         }
         return stream_of(v, 0);
       }},
  };
  return all;
}

// The model of the first BASE commits, committed.
std::unique_ptr<tulk::edge_model> base_model(const std::vector<tulk_test::generated_commit>& records) {
  auto m = std::make_unique<tulk::edge_model>();
  tulk::commit_history h;
  std::vector<tulk_test::generated_commit> first(records.begin(), records.begin() + BASE);
  tulk::commit_stream_loader ld(*m, tulk_test::file_of(stream_of(first, 0)), h, BASE);
  EXPECT_EQ(ld.stage_batch(), status::done);
  EXPECT_TRUE(load_testing::commit(*m));
  return m;
}

bool known_error(const std::string& e) {
  static const std::set<std::string> texts = {"commit file no commit info", "commit file no delta",
                                              "invalid delta type", "invalid delta type2"};
  return texts.count(e) != 0;
}

bool known_refusal(const std::string& r) {
  static const std::regex re("the model refused commit [0-9]+ \\([a-z_0-9]+\\)|got [0-9]+ for commit [0-9]+");
  return std::regex_match(r, re);
}

TEST(ReplyMutation, DamagedCommitStreamsAreRefusedWholeOrLoadConsistently) {
  const auto records = history();
  const std::vector<tulk_test::generated_commit> lacking(records.begin() + BASE, records.end());
  auto m = base_model(records);
  const std::string before = dump_of(*m);
  const auto seen = picture_of(*m);
  tulk_test::model_random r(20261228);
  for (const damage& d : damages()) {
    SCOPED_TRACE(d.name);
    std::map<std::string, int> ends;
    for (int i = 0; i < rounds() && !HasFatalFailure(); ++i) {
      const std::string reply = d.make(r, lacking);
      const std::size_t batch = std::size_t{1} << r.below(4);
      tulk::commit_history h;
      h.body_count(BASE);
      std::string end;
      {
        const peak_watch watch;
        tulk::commit_stream_loader ld(*m, tulk_test::file_of(reply), h, LATEST, batch);
        status s = status::more;
        int batches = 0;
        try {
          // Each batch stages at least one record or stops: no more batches
          // than records.
          while (s == status::more && ++batches <= static_cast<int>(LATEST)) s = ld.stage_batch();
          ASSERT_NE(s, status::more) << "the load does not end";
          end = s == status::done ? "done" : "refused";
          if (s == status::refused) {
            EXPECT_TRUE(known_refusal(ld.refusal())) << ld.refusal();
          }
        } catch (const std::exception& e) {
          EXPECT_TRUE(known_error(e.what())) << e.what();
          end = e.what();
        }
        ASSERT_LT(watch.growth(), 16 * MiB + 64 * reply.size()) << "a load of " << reply.size() << " bytes";
      }
      ++ends[end];
      if (end == "done") {
        EXPECT_EQ(h.body_count(), LATEST);
        ASSERT_TRUE(load_testing::commit(*m));
        graph_testing::expect_consistent(*m);
        m = base_model(records);  // the next copy starts from the base again
      } else {
        { tulk::edge_model::updater drop(*m); }
        ASSERT_EQ(dump_of(*m), before) << "a refused reply changed the model";
        ASSERT_EQ(picture_of(*m), seen);
      }
    }
    for (const auto& [end, n] : ends) std::printf("%s: %s %d\n", d.name, end.c_str(), n);
  }
}

// The snapshot a GET.MODEL reply carries, damaged: init refuses it (0, or
// the decoder's error) and the model stays empty, or it commits into a
// consistent model.
TEST(ReplyMutation, DamagedSnapshotsAreRefusedOrLoadConsistently) {
  const auto records = history();
  std::string snapshot;
  {
    tulk::edge_model full;
    tulk::commit_history h;
    tulk::commit_stream_loader ld(full, tulk_test::file_of(stream_of(records, 0)), h, LATEST);
    ASSERT_EQ(ld.stage_batch(), status::done);
    ASSERT_TRUE(load_testing::commit(full));
    snapshot = tulk_test::text_of(full.lock_read().dump_state(LATEST));
  }
  tulk_test::model_random r(1228);
  int accepted = 0, refused = 0, undecodable = 0;
  for (int i = 0; i < 3 * rounds() && !HasFatalFailure(); ++i) {
    std::string bytes = snapshot;
    switch (i % 3) {
      case 0:
        bytes.resize(below(r, bytes.size()));
        break;
      case 1:
        for (int k = 1 + static_cast<int>(r.below(3)); k > 0; --k)
          bytes[below(r, bytes.size())] ^= static_cast<char>(1 + r.below(255));
        break;
      default: {
        const char huge[] = {'\xff', '\xff', '\xff', '\xff', '\x0f'};
        bytes.replace(below(r, bytes.size() - 5), 5, huge, 5);
      }
    }
    tulk::edge_model m;
    std::uint32_t n = 0;
    {
      const peak_watch watch;
      try {
        n = graph_testing::load_bytes(m, bytes);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "model state file load err");
        ++undecodable;
        { tulk::edge_model::updater drop(m); }
      }
      ASSERT_LT(watch.growth(), 16 * MiB + 64 * bytes.size());
    }
    if (n) {
      ++accepted;
      graph_testing::expect_consistent(m);
    } else {
      ++refused;
      EXPECT_TRUE(graph_testing::empty(m.lock_read()));
    }
  }
  std::printf("snapshots: %d accepted, %d refused, %d undecodable\n", accepted, refused - undecodable, undecodable);
}

}  // namespace
