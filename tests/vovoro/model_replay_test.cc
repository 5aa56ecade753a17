// Loading repositories by replay: generated histories of every kind, an
// archive made by tulk-repo-upgrade, and damaged archives.
#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/packed-ids.hh"
#include "model-testing.hh"
#include "testutil/debug-lines.hh"
#include "testutil/old-repo.hh"
#include "testutil/repo-gen.hh"
#include "testutil/run-child.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

namespace fs = std::filesystem;
using namespace model_testing;
using tulk::commit_info;
using tulk::delta_type;

// Builds the model only to see whether the load throws, and destroys it at once. A load that
// should have failed gives "loaded", so the text searches in the tests below fail and print that
// word. Just std::runtime_error is caught; an exception of another type leaves the function and
// fails the test.
std::string load_error(const fs::path& p) {
  try {
    vovoro_model m(p.string());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "loaded";
}

TEST(ModelReplay, GeneratedHistoryOfEveryKind) {
  tulk_test::TempDir tmp;
  const auto gen = tulk_test::write_generated_repo(tmp / "r.repo", 7, 5000);
  // Slot k counts the generated commits of kind 1025 + k. The floor of 20 keeps the test from
  // passing on a history in which some kind hardly occurs and its replay goes untested.
  for (std::size_t k = 0; k < 8; ++k) EXPECT_GT(gen.kinds()[k], 20u) << "kind " << 1025 + k;

  vovoro_model m((tmp / "r.repo").string());
  EXPECT_EQ(m.num_commits(), 5000u);
  const auto tracked = gen.tracked();
  expect_same(m.contents(), tracked);
  ASSERT_GT(tracked.last_nid, 5000u);

  // The next live commit numbers its nodes from the highest replayed one.
  const auto r = commit_now(m, tulk::delta<tulk::add_edge_>{{}, {}, {at(1, 2, 3), at(2, 2, 3)}});
  // Two nodes are added: the first gets last_nid + 1, which the commit reports as nid, and the
  // second last_nid + 2, which becomes the model's new highest id. Commit ids count from 0, so the
  // one after 5000 commits is 5000.
  ASSERT_EQ(r.v, vovoro_model::verdict::ok) << r.message;
  EXPECT_EQ(r.nid, tracked.last_nid + 1);
  EXPECT_EQ(r.id, 5000u);
  EXPECT_EQ(m.last_nid(), tracked.last_nid + 2);
}

TEST(ModelReplay, ArchiveFromTheUpgradeTool) {
  tulk_test::TempDir tmp;
  tulk_test::repo_generator gen(11, {.mean_chain = 4, .current_reset = false});
  std::vector<tulk_test::old_commit> old;
  for (int i = 0; i < 1500; ++i) {
    auto c = gen.next();
    old.push_back({c.info.id, c.info.who, c.info.when, c.info.nid0, static_cast<std::uint16_t>(c.info.type), c.delta});
  }
  ASSERT_GT(gen.kinds()[6], 0u);  // old resets, upgraded on load
  tulk_test::write_old_repo(tmp / "old", old);
  const auto r = tulk_test::run_child(tulk_test::build_dir() + "/bin/tulk-repo-upgrade",
                                      {(tmp / "old").string(), (tmp / "up.repo").string()});
  ASSERT_EQ(r.status, 0) << r.err;

  vovoro_model m((tmp / "up.repo").string());
  EXPECT_EQ(m.num_commits(), 1500u);
  expect_same(m.contents(), gen.tracked());
}

TEST(ModelReplay, MissingArchiveIsCreatedEmpty) {
  tulk_test::TempDir tmp;
  const fs::path p = tmp / "new.repo";
  {
    // The inner block ends this model before the same path is opened again below, so the second
    // load starts from the file alone, which by then exists but holds no commits.
    vovoro_model m(p.string());
    EXPECT_EQ(m.num_commits(), 0u);
    EXPECT_EQ(m.last_nid(), 0u);
    EXPECT_FALSE(m.get_commit(0));
  }
  EXPECT_TRUE(fs::is_regular_file(p));
  vovoro_model again(p.string());
  EXPECT_EQ(again.num_commits(), 0u);
}

TEST(ModelReplay, DirectoryIsNoRepository) {
  tulk_test::TempDir tmp;
  fs::create_directory(tmp / "d.repo");
  const std::string e = load_error(tmp / "d.repo");
  EXPECT_NE(e.find("repo dir error"), std::string::npos) << e;
  EXPECT_NE(e.find("d.repo"), std::string::npos) << e;
}

// An archive with the given records: (header, delta bytes).
void write_records(const fs::path& p, const std::vector<std::pair<commit_info, std::string>>& records) {
  tulk::archive a(p.c_str(), false);
  // The position in the list decides which record is written, not info.id. That lets a test store
  // a header that claims another number, as the "wrong id" case does with 7 at position 1.
  for (std::size_t i = 0; i < records.size(); ++i) tulk_test::store_commit(a, i, records[i].first, records[i].second);
}

// A valid delta that adds a single node with a property. A record made of it uses up one node id,
// so the next record's nid0 is one higher.
const std::string one_node = encoded(tulk::delta<tulk::add_prop_>{{}, at(1, 1, 1), "root"});

TEST(ModelReplay, GapIsDamage) {
  tulk_test::TempDir tmp;
  const fs::path p = tmp / "gap.repo";
  {
    tulk::archive a(p.c_str(), false);
    // The headers agree with their numbers: record i has nid0 i + 1, since each record adds one
    // node. The hole at 2 is thus the only damage, and record 3 behind it shows that the history
    // goes on.
    for (std::uint32_t i : {0, 1, 3}) tulk_test::store_commit(a, {i, "ann", i, i + 1, delta_type::add_prop_}, one_node);
  }
  const std::string e = load_error(p);
  EXPECT_NE(e.find("gap.repo"), std::string::npos) << e;
  EXPECT_NE(e.find("commit 2 is missing"), std::string::npos) << e;
}

TEST(ModelReplay, GapAcrossDigitCountIsDamage) {
  tulk_test::TempDir tmp;
  const fs::path p = tmp / "gap.repo";
  {
    tulk::archive a(p.c_str(), false);
    // Number 10 is the first with two digits and is left out, while 11 is stored. A load that took
    // the end of the one-digit numbers for the end of the history would accept ten commits and
    // report nothing.
    for (std::uint32_t i = 0; i < 12; ++i)
      if (i != 10) tulk_test::store_commit(a, {i, "ann", i, i + 1, delta_type::add_prop_}, one_node);
  }
  EXPECT_NE(load_error(p).find("commit 10 is missing"), std::string::npos);
}

// One way to spoil the second record, with a part of the message the load must give. The name
// serves only to label a failed check.
struct damage_case {
  const char* name;
  commit_info info;  // the second record; the first adds node 1
  std::string bytes;
  const char* error;
};

TEST(ModelReplay, DamagedRecordFailsThisRepositoryOnly) {
  // Saves a whole header and keeps its first three bytes. It is stored as record 0 although it was
  // made for commit 1; that doesn't matter, because reading the header fails before its id can be
  // compared.
  const std::string header_only = [] {
    std::stringbuf sb;
    commit_info{1, "ann", 5, 2, delta_type::add_prop_}.save(sb);
    return sb.str().substr(0, 3);  // cut inside the author
  }();
  // Each case spoils one thing and keeps the rest valid. The first record adds node 1, so the
  // right nid0 is 2; the last case gives 1, and its message shows the given and the expected
  // number, "1:@2". The refused delta decodes well but changes a property of node 9, which doesn't
  // exist.
  const damage_case cases[] = {
      {"wrong id", {7, "ann", 5, 2, delta_type::add_prop_}, one_node, "commit file wrong id"},
      {"undecodable delta", {1, "ann", 5, 2, delta_type::add_prop_}, "\x80", "failed to load delta"},
      {"refused delta", {1, "ann", 5, 2, delta_type::chg_prop_}, encoded(tulk::delta<tulk::chg_prop_>{9, "a=b"}),
       "failed to prepare"},
      {"kind 0", {1, "ann", 5, 2, delta_type::invalid}, one_node, "invalid delta type"},
      {"unknown kind", {1, "ann", 5, 2, static_cast<delta_type>(2000)}, one_node, "invalid delta type2"},
      {"nid0 too small", {1, "ann", 5, 1, delta_type::add_prop_}, one_node, "commit file wrong nid0: 1:@2"},
  };
  for (const auto& c : cases) {
    tulk_test::TempDir tmp;
    const fs::path p = tmp / "bad.repo";
    write_records(p, {{{0, "ann", 1, 1, delta_type::add_prop_}, one_node}, {c.info, c.bytes}});
    const std::string e = load_error(p);
    EXPECT_NE(e.find("bad.repo: commit 1: "), std::string::npos) << c.name << ": " << e;
    EXPECT_NE(e.find(c.error), std::string::npos) << c.name << ": " << e;
  }
  // A record that ends inside its header.
  tulk_test::TempDir tmp;
  {
    tulk::archive a((tmp / "cut.repo").c_str(), false);
    // The writer is used directly because store_commit takes a complete commit_info, and this
    // record must end in the middle of one. "A0" is the name of commit 0.
    tulk::archive::writer w(a, "A0");
    w.write(header_only);
    ASSERT_TRUE(w.flush());
  }
  EXPECT_NE(load_error(tmp / "cut.repo").find("commit 0: commit file no commit info"), std::string::npos);
}

// The only chunk of the record named name gets a flag byte no writer
// writes.
void damage_chunk(const fs::path& p, const std::string& name) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // MDB_NOSUBDIR because the archive is a single file; without it LMDB takes the path for a
  // directory.
  ASSERT_EQ(mdb_env_open(env, p.c_str(), MDB_NOSUBDIR, 0640), 0);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  // The zero is appended as a char: written inside the literal it would end the string, and the
  // key would be a byte short. mdb_put without flags replaces the value already stored under this
  // key.
  std::string key = name + "\xff" + '\0', value = "\x07junk";
  MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST(ModelReplay, DamagedChunkFailsThisRepositoryOnly) {
  tulk_test::TempDir tmp;
  const fs::path p = tmp / "chunk.repo";
  write_records(p, {{{0, "ann", 1, 1, delta_type::add_prop_}, one_node}, {{1, "ann", 2, 2, delta_type::add_prop_}, one_node}});
  damage_chunk(p, "A1");
  testing::internal::CaptureStderr();
  const std::string e = load_error(p);
  // Ends the capture begun before the load; the text itself is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_NE(e.find("chunk.repo: "), std::string::npos) << e;
  EXPECT_NE(e.find("corrupt archive chunk"), std::string::npos) << e;
}

TEST(ModelReplay, FirstDamageIsTheOneReported) {
  // Records are read a few ahead of their check: a later damaged chunk must
  // not hide an earlier refused commit.
  tulk_test::TempDir tmp;
  const fs::path p = tmp / "two.repo";
  // Record 1 is refused because node 9 doesn't exist. Record 2 has nid0 2, right for a history in
  // which only node 1 was added, so its damaged chunk is the only thing wrong with it.
  write_records(p, {{{0, "ann", 1, 1, delta_type::add_prop_}, one_node},
                    {{1, "ann", 2, 2, delta_type::chg_prop_}, encoded(tulk::delta<tulk::chg_prop_>{9, "a=b"})},
                    {{2, "ann", 3, 2, delta_type::add_prop_}, one_node}});
  damage_chunk(p, "A2");
  testing::internal::CaptureStderr();
  const std::string e = load_error(p);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(e.find("commit 1: failed to prepare"), std::string::npos) << e;
}

TEST(ModelReplay, LargerNid0ShiftsNumbering) {
  tulk_test::TempDir tmp;
  const fs::path p = tmp / "shift.repo";
  // After node 1 the expected nid0 is 2, but the record says 7. Unlike a smaller number, this is
  // accepted: a debug line notes it, the node becomes 7, and ids 2 to 6 stay unused.
  write_records(p, {{{0, "ann", 1, 1, delta_type::add_prop_}, one_node},
                    {{1, "ann", 2, 7, delta_type::add_prop_}, one_node}});
  std::vector<std::string> lines;
  std::unique_ptr<vovoro_model> m;
  lines = tulk_test::capture_debug([&] { m = std::make_unique<vovoro_model>(p.string()); });
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1commit file wrong nid0: 7<-@2"), lines.end());
  const auto c = m->contents();
  ASSERT_EQ(c.nodes.size(), 2u);
  EXPECT_EQ(c.nodes[1].first, 7u);
  EXPECT_EQ(c.last_nid, 7u);
}

TEST(ModelReplay, OldResetIsValidatedAsPackedReset) {
  tulk_test::TempDir tmp;
  const fs::path p = tmp / "reset.repo";
  std::vector<std::pair<commit_info, std::string>> recs;
  // Nodes 1 .. 9, of which 3, 4 and 9 are examined.
  tulk::delta<tulk::add_edge_> e{{}, {}, {}};
  // Node ids start at nid0 1, so index i becomes node i + 1: indexes 2, 3 and 8 are the examined
  // nodes 3, 4 and 9. The reset below lists them out of order, as 9, 3, 4.
  for (int i = 0; i < 9; ++i) e.nodes.push_back(at(i, 0, 0, i == 2 || i == 3 || i == 8 ? 0x10003 : 3));
  recs.push_back({{0, "ann", 1, 1, delta_type::add_edge_}, encoded(e)});
  recs.push_back({{1, "bob", 2, 10, delta_type::reset_proofread_0_},
                  encoded(tulk::delta<tulk::reset_proofread_0_>{{9, 3, 4}, {}})});
  write_records(p, recs);
  vovoro_model m(p.string());
  for (const auto& [id, val] : m.contents().nodes) EXPECT_FALSE(val.attr.examined()) << id;
  // The stored record keeps its kind and bytes.
  auto sb = m.get_commit(1);
  // Replay treats the old reset as a packed one in memory only, so reading the record back must
  // still give the old kind.
  ASSERT_TRUE(sb);
  commit_info info;
  ASSERT_TRUE(info.load(*sb));
  EXPECT_EQ(info.type, delta_type::reset_proofread_0_);
}

// A record longer than one archive chunk among short ones: the load reads
// it through a stream and goes on with the next.
TEST(ModelReplay, RecordsLongerThanAChunkLoad) {
  tulk_test::TempDir tmp;
  const fs::path p = tmp / "long.repo";
  tulk::delta<tulk::add_edge_> path;
  for (int i = 0; i < 30000; ++i) path.nodes.push_back(at(i * 0.5, i % 7, 1));
  const std::string long_delta = encoded(path);
  // Guards the purpose of the test: should the chunk size grow past this delta, the record would
  // fit one chunk and the streamed read would not be reached.
  ASSERT_GT(long_delta.size(), tulk::archive::CHUNK_SIZE);
  write_records(p, {{{0, "ann", 1, 1, delta_type::add_prop_}, one_node},
                    {{1, "ann", 2, 2, delta_type::add_edge_}, long_delta},
                    {{2, "ann", 3, 30002, delta_type::add_prop_}, one_node}});
  vovoro_model m(p.string());
  // The long path takes ids 2 to 30001, hence nid0 30002 in the last record. Nodes: 1 + 30000 + 1
  // = 30002. Links: 29999, between neighbours on the path. Each short record adds one property.
  EXPECT_EQ(m.num_commits(), 3u);
  EXPECT_EQ(m.last_nid(), 30002u);
  EXPECT_EQ(m.nodes().size(), 30002u);
  EXPECT_EQ(m.links().size(), 29999u);
  EXPECT_EQ(m.props().size(), 2u);
}

}  // namespace
