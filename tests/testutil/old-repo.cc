/*
 * Makes random commits in the old layout and writes them out as numbered files. random_old_history
 * picks a delta kind by index and random_commit fills it in, then write_old_repo joins header and
 * delta bytes for each file. Deltas are drawn without regard to earlier ones, so a history need
 * not make sense when replayed.
 */
#include "testutil/old-repo.hh"

#include "testutil/model-random.hh"
#include "testutil/temp-dir.hh"

namespace tulk_test {
namespace {

// Lowest seven bits go first, and the high bit says that more follow: 300 becomes AC 02. The do
// loop lets 0 still yield one byte.
void put_varint(std::string& s, std::uint64_t v) {
  do {
    const auto b = static_cast<unsigned char>(v & 0x7f);
    v >>= 7;
    s += static_cast<char>(v ? b | 0x80 : b);
  } while (v);
}

template <class K>
old_commit random_commit(model_random& rnd, std::uint64_t id) {
  // Each id has its own span of 1000, so times rise with the id.
  return old_commit::of(id, "user" + std::to_string(rnd.below(10)), 1500000000000 + id * 1000 + rnd.below(1000),
                        rnd.below(1u << 20), rnd.make<tulk::delta<K>>());
}

}  // namespace

std::string old_header_bytes(const old_commit& c) {
  std::string s;
  put_varint(s, c.stored_id);
  put_varint(s, c.who.size());
  s += c.who;
  put_varint(s, c.when);
  put_varint(s, c.nid0);
  put_varint(s, c.type);
  return s;
}

std::string old_commit_bytes(const old_commit& c) { return old_header_bytes(c) + c.delta; }

void write_old_repo(const std::filesystem::path& dir, const std::vector<old_commit>& commits) {
  std::filesystem::create_directories(dir);
  // The name is the index, not stored_id, so a test can make the two differ.
  for (std::size_t i = 0; i < commits.size(); ++i) write_file(dir / std::to_string(i), old_commit_bytes(commits[i]));
}

std::vector<old_commit> random_old_history(std::uint64_t seed, std::size_t n) {
  model_random rnd(seed);
  std::vector<old_commit> h;
  for (std::uint64_t i = 0; i < n; ++i) {
    switch (i % 7) {
      case 0: h.push_back(random_commit<tulk::add_edge_>(rnd, i)); break;
      case 1: h.push_back(random_commit<tulk::add_prop_>(rnd, i)); break;
      case 2: h.push_back(random_commit<tulk::chg_prop_>(rnd, i)); break;
      case 3: h.push_back(random_commit<tulk::add_patch_>(rnd, i)); break;
      case 4: h.push_back(random_commit<tulk::del_patch_>(rnd, i)); break;
      case 5: h.push_back(random_commit<tulk::proofread_>(rnd, i)); break;
      default: h.push_back(random_commit<tulk::reset_proofread_0_>(rnd, i)); break;
    }
  }
  return h;
}

}  // namespace tulk_test
