// The tracing loop and the evaluate mode end to end: the real tulk-vivev
// (and, with a scripted evaluator, its Tracer in-process) against the real
// tulk-vovoro on loopback TLS with a throwaway CA, on a project whose
// catalog names raw NRRD cubes in its data folder.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "export/export-run.hh"
#include "tracer-drive.hh"
#include "repo-records.hh"
#include "vivev-run.hh"

namespace {

using export_testing::open_repo;
using server_testing::server_fixture;
using vivev_testing::delta_of;
using vivev_testing::run_vivev;

constexpr const char* kRootPw = "r00t-Secret";
constexpr const char* kBossPw = "boss-Secret-42";
// 128 x 128 x 32 voxels in cubes of 64 x 64 x 16, and a down-sampled file.
constexpr const char* kCatalog =
    "[ds]\nlocation=ds.nrrd\nsize=32 32 8\n"
    "[hd]\npattern=hd/<u$x>-<u$y>-<u$z>.nrrd\nsize=128 128 32\ncubesize=64 64 16\n";

// A raw little-endian uint16 NRRD file, voxels from the voxel's position.
std::string nrrd_u16(std::uint32_t w, std::uint32_t h, std::uint32_t d, std::uint32_t seed) {
  std::ostringstream os;
  // The empty line made by the two newlines ends the NRRD header; the voxel bytes must follow
  // directly.
  os << "NRRD0004\ntype: uint16\ndimension: 3\nsizes: " << w << ' ' << h << ' ' << d
     << "\nencoding: raw\nendian: little\n\n";
  // x runs fastest, then y, then z, in the order of the sizes in the header.
  for (std::uint32_t z = 0; z < d; ++z)
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // Values stay between 100 and 4099 and fit 16 bits. With seed 0, the voxel (1, 2, 3) gives
        // 7 + 26 + 87 = 120, stored as 220.
        const std::uint16_t v = static_cast<std::uint16_t>(100 + ((x * 7 + y * 13 + z * 29 + seed) % 4000));
        // Writing the low byte first keeps the file true to its "endian: little" line on any host.
        os.put(static_cast<char>(v & 0xff)).put(static_cast<char>(v >> 8));
      }
  return os.str();
}

class VivevTrace : public ::testing::Test {
 protected:
  // The catalog and its data files are in place before the server starts, and the edge is
  // committed through the running server. Sizes and names must agree with kCatalog.
  void SetUp() override {
    srv.write_tables({{"root", 0, kRootPw}, {"boss", 1, kBossPw}}, {{"brain", 1}});
    const auto data = srv.conf / "DATA";
    tulk_test::write_file(data / "brain.catalog", kCatalog);
    std::filesystem::create_directories(data / "brain" / "hd");
    tulk_test::write_file(data / "brain" / "ds.nrrd", nrrd_u16(32, 32, 8, 0));
    // Eight cubes, named by the voxel offset of their first corner as the catalog pattern asks,
    // such as 64-0-16.nrrd.
    for (std::uint32_t x : {0u, 64u})
      for (std::uint32_t y : {0u, 64u})
        for (std::uint32_t z : {0u, 16u})
          tulk_test::write_file(data / "brain" / "hd" / (std::to_string(x) + "-" + std::to_string(y) + "-" + std::to_string(z) + ".nrrd"),
                                nrrd_u16(64, 64, 16, x + y + z));
    srv.start();
    // One edge of three nodes near (61, 60, 15).
    auto c = open_repo(srv.port, "root", kRootPw, "brain");
    tulk::delta<tulk::add_edge_> e;
    // Positions are in 1/1024 voxel. The nodes lie in the first cube, within five voxels of x =
    // 64, y = 64 and z = 16, where all eight cubes meet.
    for (int x : {59, 61, 63}) e.nodes.push_back(tulk::node_attr({x * 1024, 60 * 1024, 15 * 1024}, 0));
    const auto r = c->commit(e);
    ASSERT_NE(r.nid0, 0u);
    // Kept for the checks: the edge's nodes are edge_nid0 to edge_nid0 + 2.
    edge_nid0 = r.nid0;
  }

  // Patches need more than an annotator's rights at this stage.
  tulk::vivev::Tracer::Args args() const {
    // Fields not set here keep their defaults; a test adjusts its copy before moving it into the
    // Tracer.
    tulk::vivev::Tracer::Args a;
    a.user = "boss";
    a.password = kBossPw;
    a.host = "127.0.0.1";
    a.port = srv.port;
    a.repo = "brain";
    return a;
  }

  std::string locator() const { return "boss@127.0.0.1:" + std::to_string(srv.port) + "/brain"; }
  std::string data_url() const { return "https://127.0.0.1:" + std::to_string(srv.port) + "/api/data/brain/"; }

  // The setup commit is included at index 0, so what a run adds starts at index 1.
  std::vector<server_testing::record> commits() { return vivev_testing::all_commits(srv.port, "root", kRootPw, "brain"); }

  // The one traced cell's patch: no new node, only its log line, carried
  // by a link entry to an end of the edge.
  void expect_traced_patch(const server_testing::record& r) {
    EXPECT_EQ(r.info.type, tulk::delta_type::add_patch_);
    EXPECT_EQ(r.info.who, "boss");
    const auto d = delta_of<tulk::add_patch_>(r);
    ASSERT_EQ(d.nodes.size(), 1u);
    EXPECT_EQ(d.nodes[0], (std::pair<tulk::node_attr, std::uint32_t>{}));
    ASSERT_EQ(d.links.size(), 1u);
    EXPECT_EQ(d.links[0].first, 1u);
    // Either tip may be the one chosen, so both are accepted; the middle node, edge_nid0 + 1, is
    // not.
    EXPECT_TRUE(d.links[0].second == (tulk::link_id{edge_nid0, 0}) || d.links[0].second == (tulk::link_id{edge_nid0 + 2, 0}));
    // The text names the offset of the traced cell, in the form parse_traced reads. A later run
    // relies on it to skip that cell.
    EXPECT_EQ(d.props, (std::vector<std::pair<std::uint32_t, std::string>>{{0xFFFFFFFF, "traced=0:0:0"}}));
  }

  server_fixture srv;
  tulk_test::TempDir dir;
  std::uint32_t edge_nid0 = 0;
};

TEST_F(VivevTrace, OneCellTracedThenSkippedAsTraced) {
  // One iteration is allowed, so the run ends after its first cell without putting the retry
  // question.
  auto r = run_vivev({"--maxiter", "1", "-j4", locator()}, std::string(kBossPw) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The one commit listed is that of SetUp. The lines are searched as a single string, so they
  // must follow each other without anything between them.
  const std::string header = "Server: \nUser: boss\nCommits: 1\nDown-sampled data: " + data_url() +
                             "ds.nrrd\nData: " + data_url() + "hd/<u$x>-<u$y>-<u$z>.nrrd\n";
  EXPECT_NE(r.err.find(header), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("retry?"), std::string::npos) << r.err;
  auto all = commits();
  ASSERT_EQ(all.size(), 2u) << r.err;
  expect_traced_patch(all[1]);

  // No iteration limit this time: the cell's mark leaves nothing to trace, the program asks
  // whether to retry, and the "n" after the password ends it.
  r = run_vivev({locator()}, std::string(kBossPw) + "\nn\n", {{"TULK_DEBUG", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("skip it, previously traced"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("retry? (y/n): "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kBossPw), std::string::npos);
  EXPECT_EQ(commits().size(), 2u);
}

TEST_F(VivevTrace, EvaluateWithThePlaceholderAndMissingParameterFiles) {
  tulk_test::write_file(dir / "p", "");
  auto r = run_vivev({"-E", (dir / "p").string(), locator()}, std::string(kBossPw) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("not implemented\n"), std::string::npos) << r.err;
  EXPECT_EQ(commits().size(), 1u);

  struct missing_case {
    std::vector<std::string> args;
    const char* fatal;
  };
  // The file p exists, so -e gets past its first parameter file and fails on a second one, while
  // -E already fails on the file it is given.
  for (const auto& c : std::vector<missing_case>{
           {{"-E", (dir / "none").string()}, "fatal: failed to open parameter file\n"},
           {{"-e", (dir / "p").string()}, "fatal: failed to open parameter file 2\n"},
       }) {
    auto args = c.args;
    args.push_back(locator());
    r = run_vivev(args, std::string(kBossPw) + "\n");
    EXPECT_EQ(r.status, 255) << c.fatal;
    EXPECT_NE(r.err.find(c.fatal), std::string::npos) << r.err;
  }
  EXPECT_EQ(commits().size(), 1u);
}

// Judges every patch correct.
class approving_eval : public tulk::trace::Evaluator {
 public:
  void train(batch_source) override {}
  // The patches arrive end to end in one array, kPatchSize floats each, and three scores go back
  // for each patch. For 3 patches the result has 9 floats, with 1 at indexes 2, 5 and 8. The lock
  // guards the counter in case several jobs predict at once.
  std::valarray<float> predict(const std::valarray<float>& p) override {
    std::lock_guard lock(mtx);
    const std::size_t n = p.size() / tulk::trace::kPatchSize;
    patches += n;
    std::valarray<float> r(0.0f, 3 * n);
    for (std::size_t k = 0; k < n; ++k) r[3 * k + 2] = 1;
    return r;
  }
  // Reads nothing from the stream, so an empty parameter file will do for this evaluator.
  void load(std::istream&) override {}
  void save(std::ostream&) const override {}

  std::mutex mtx;
  std::size_t patches = 0;
};

TEST_F(VivevTrace, ScriptedEvaluatorMarksTheEdgeAfterThePatch) {
  auto a = args();
  a.maxiter = 1;
  auto ev = std::make_shared<approving_eval>();
  // Held in an optional so that the test can destroy the Tracer before it reads the repository.
  std::optional<tulk::vivev::Tracer> t(std::in_place, std::move(a));
  // drive returns the text of the error that ended the run, and an empty string if there was none.
  EXPECT_EQ(vivev_testing::drive(*t, [&](tulk::fiber_ctx& ctx) {
              t->run_impl(ctx, [&](tulk::trace::ConnectAlg& alg) { alg.set_evaluator(ev); });
            }),
            "");
  // The pool's threads are joined before the Tracer goes, and the evaluator's counter is read
  // without its lock only after that.
  t->pool().join();
  t.reset();
  EXPECT_EQ(ev->patches, 3u);
  const auto all = commits();
  // The setup commit, the patch and then the marks, in this order.
  ASSERT_EQ(all.size(), 3u);
  expect_traced_patch(all[1]);
  EXPECT_EQ(all[2].info.type, tulk::delta_type::proofread_);
  auto marks = delta_of<tulk::proofread_>(all[2]).nodes;
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, (std::vector<tulk::node_id>{edge_nid0, edge_nid0 + 1, edge_nid0 + 2}));
}

class failing_eval : public approving_eval {
 public:
  std::valarray<float> predict(const std::valarray<float>&) override { throw std::runtime_error("evaluator broke"); }
};

// The exception is thrown in predict, with four jobs configured, and must reach the caller of
// run_impl with its text unchanged.
TEST_F(VivevTrace, AJobsErrorEndsTheRunWithoutACommit) {
  auto a = args();
  a.jobs = 4;
  std::optional<tulk::vivev::Tracer> t(std::in_place, std::move(a));
  EXPECT_EQ(vivev_testing::drive(*t, [&](tulk::fiber_ctx& ctx) {
              t->run_impl(ctx, [](tulk::trace::ConnectAlg& alg) { alg.set_evaluator(std::make_shared<failing_eval>()); });
            }),
            "evaluator broke");
  // Looked up before t.reset(), since the cells belong to the Tracer. The failed cell is still in
  // the chosen state.
  const auto* cell = t->cells().find({0, 0, 0});
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->state, tulk::vivev::TaskInfo::chosen);
  t->pool().join();
  t.reset();
  EXPECT_EQ(commits().size(), 1u);
}

TEST_F(VivevTrace, EvaluateCommitsWhatTheEvaluatorApprovesThenEnds) {
  auto ev = std::make_shared<approving_eval>();
  // The factories are global. This one captures ev by reference, so it must be replaced before the
  // test returns; the call with {} below does that and keeps later tests unaffected.
  tulk::trace::set_factories({[&] { return ev; }, {}, {}});
  tulk_test::write_file(dir / "p", "");
  auto a = args();
  a.evaluate = true;
  a.evaluator = (dir / "p").string();
  std::optional<tulk::vivev::Tracer> t(std::in_place, std::move(a));
  EXPECT_EQ(vivev_testing::drive(*t, [&](tulk::fiber_ctx& ctx) { t->run_evaluate(ctx); }), "");
  t->pool().join();
  t.reset();
  tulk::trace::set_factories({});
  // One cube scored once; the marked nodes leave nothing to choose.
  EXPECT_EQ(ev->patches, 3u);
  const auto all = commits();
  // Unlike the tracing run, evaluation adds no patch: the marks directly follow the setup commit.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].info.type, tulk::delta_type::proofread_);
  auto marks = delta_of<tulk::proofread_>(all[1]).nodes;
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, (std::vector<tulk::node_id>{edge_nid0, edge_nid0 + 1, edge_nid0 + 2}));
}

}  // namespace
