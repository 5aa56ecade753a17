// tulk-export's SWC outputs end to end: the real program against the real
// tulk-vovoro on loopback TLS (throwaway CA), on a project committed
// through the protocol and worked out by hand: chains, a branch, a ring, a
// proofread node, named, unnamed and raised trees, two roots in one
// structure, a removed node, an add_patch_ tree, names with '/' and of 300
// bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/swc.hh"
#include "export-run.hh"

namespace {

using namespace export_testing;
namespace fs = std::filesystem;
using tulk::node_attr;

// A test first calls populate(), which starts the server and makes the commits, and then runs the
// exporter as a child process. What lands on disk, unpacked where it is gzip, is compared with
// text composed by line(), header() and comment(). whole() is the expected text of the full
// history and serves the plain, replayed, snapshot, gzip and hard link cases alike. The split test
// deals the same lines out to one text per group, and the bad output test checks that failing runs
// leave the folder as it was.
constexpr const char* kPw = "r00t-Secret";

node_attr P(double x) { return node_attr(x, 0, 0, 1.0, 2); }

const std::string kEacute = "\xc3\xa9";
// The single leading x puts the two-byte characters at odd offsets, so a cut at 200 bytes would
// fall inside the one at offset 199. SplitFilesByGroup relies on this.
std::string long_name() {
  std::string s = "x";
  for (int i = 0; i < 150; ++i) s += kEacute;  // 301 bytes
  return s;
}

std::string line(unsigned id, long parent) {
  return std::to_string(id) + " 2 " + std::to_string(id) + ".0000 0.0000 0.0000 1 " + std::to_string(parent) + "\n";
}

std::string header() {
  std::ostringstream os;
  tulk::swc_output(os).header();
  return os.str();
}

// Bit 16 is the mark of a proofread node. The line names no node id, so in the expected text it
// must come directly after the node it describes.
std::string examined_line() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "#Tulk!-1=%08X\n", P(2).misc | (1u << 16));
  return buf;
}

class ExportSwc : public ::testing::Test {
 protected:
  void SetUp() override { srv.write_tables({{"root", 0, kPw}}, {{"brain", 1}}); }

  // Fifteen commits; node ids follow the order of creation, x = id.
  void populate() {
    srv.start();
    auto c = open_repo(srv.port, "root", kPw, "brain");
    using edge = tulk::delta<tulk::add_edge_>;
    using prop = tulk::delta<tulk::add_prop_>;
    // A nid0 of 0 counts as a failed commit. The assertion leaves only this lambda, so the commits
    // after it still run.
    const auto ok = [](const tulk::vivev_api::commit_result& r) { ASSERT_NE(r.nid0, 0u) << r.id; };
    ok(c->commit(edge{{}, {}, {P(1), P(2), P(3)}}));                               // 1-2-3
    ok(c->commit(prop{{1, 0}, {}, "root=alpha"}));
    // This is the last commit of the -n 3 export, so what follows must not show there.
    ok(c->commit(tulk::delta<tulk::proofread_>{{2}}));                             // 3 commits
    // Node 3 already hangs on node 2. With a name of its own it becomes a root too, and the link
    // between them can only be written as the loop 3/2.
    ok(c->commit(prop{{3, 0}, {}, "root=gamma"}));                                 // two roots
    ok(c->commit(edge{{}, {}, {P(4), P(5), P(6), P(7)}}));                         // 4-5-6-7
    ok(c->commit(prop{{4, 0}, {}, "root=a/b"}));
    ok(c->commit(edge{{}, {}, {P(8), P(9), P(10)}}));                              // 8-9-10
    // The empty first point stands for the existing node 9, so only 11 is created. The ring below
    // does the same at both ends.
    ok(c->commit(edge{{9, 0}, {}, {{}, P(11)}}));                                  // branch 9-11
    ok(c->commit(prop{{10, 0}, {}, "root=" + long_name()}));
    ok(c->commit(edge{{}, {}, {P(12), P(13), P(14)}}));                            // 12-13-14
    ok(c->commit(edge{{14, 0}, {12, 0}, {{}, P(15), {}}}));                        // ring via 15
    ok(c->commit(prop{{1, 0}, {}, "raise=1"}));
    // The number beside each point is the place of its parent in the patch, counted from 1, with 0
    // for none: 18 has 2 and hangs on the second point, 17.
    ok(c->commit(tulk::delta<tulk::add_patch_>{{}, {}, {{P(16), 0}, {P(17), 1}, {P(18), 2}}}));
    ok(c->commit(edge{{}, {}, {P(19), P(20)}}));
    ok(c->commit(tulk::delta<tulk::del_patch_>{{}, {20, 20, 19}}));                // 20 removed
    ASSERT_EQ(c->history.body_count(), 15u);
  }

  // The count is that of the commits exported, not of those in the repository: -n 3 gives 3
  // although fifteen exist.
  std::string comment(unsigned commits) const {
    return "# Repo: 127.0.0.1:" + std::to_string(srv.port) + "/brain\n# Commits: " + std::to_string(commits) + "\n\n";
  }

  // The whole model by hand: roots 1, 3, 4, 10 first, then the rest by id.
  std::string whole() const {
    // Named nodes start their trees before all others, so 10 comes ahead of 9 and 8 and is their
    // root. At 9 the walk takes 8 before 11, the smaller id first. In the ring 12 is the smallest
    // id and becomes the root; 15 is reached through 14, and its other link becomes the loop
    // 15/12. Properties follow all nodes, sorted by id and then by text, so raise precedes root at
    // node 1.
    return header() + comment(15) + line(1, -1) + line(2, 1) + examined_line() + line(3, -1) + "#Tulk!3/2\n" +
           line(4, -1) + line(5, 4) + line(6, 5) + line(7, 6) +  //
           line(10, -1) + line(9, 10) + line(8, 9) + line(11, 9) +  //
           line(12, -1) + line(13, 12) + line(14, 13) + line(15, 14) + "#Tulk!15/12\n" +  //
           line(16, -1) + line(17, 16) + line(18, 17) + line(19, -1) +  //
           "#Tulk!1@raise=1\n#Tulk!1@root=alpha\n#Tulk!3@root=gamma\n#Tulk!4@root=a/b\n#Tulk!10@root=" +
           long_name() + "\n";
  }

  // The program takes options, address and output in that order, so the address is inserted before
  // the output just appended: {"-n", "3"} becomes -n 3, address, out.
  tulk_test::ChildResult exp(std::vector<std::string> args) {
    args.push_back(out.string());
    args.insert(args.end() - 1, "root@127.0.0.1:" + std::to_string(srv.port) + "/brain");
    return run_export(args, std::string(kPw) + "\n");
  }

  std::set<std::string> entries(const fs::path& dir) const {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
    return s;
  }

  server_fixture srv;
  tulk_test::TempDir out_dir{"tulk-export-swc"};
  fs::path out = out_dir / "brain.swc";
};

// An SWC reader of its own: every parent and link end defined before use.
constexpr const char* kPythonReader = R"(
import sys
ids, roots, loops, props, attrs = set(), 0, 0, 0, 0
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith("#Tulk!"):
        body = line[6:].rstrip("\n")
        if "@" in body:
            props += int(body.split("@")[0]) in ids
        elif "/" in body:
            a, b = map(int, body.split("/"))
            loops += a in ids and b in ids
        elif body.startswith("-1="):
            attrs += 1
        continue
    if line.startswith("#") or not line.strip():
        continue
    f = line.split()
    n, parent = int(f[0]), int(f[6])
    assert n not in ids and (parent == -1 or parent in ids), line
    ids.add(n)
    roots += parent == -1
print(f"nodes={len(ids)} roots={roots} loops={loops} props={props} attrs={attrs}")
)";

TEST_F(ExportSwc, WholeModelAsWorkedOutByHand) {
  populate();
  auto r = exp({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tulk_test::read_file(out), whole());
  EXPECT_EQ(entries(out_dir.path()), std::set<std::string>{"brain.swc"});

  // Read back by other readers: 19 nodes (20 was removed) in 7 trees; the
  // cable is the parent links' length along x.
  const auto py = tulk_test::run_child("/usr/bin/python3", {"-c", kPythonReader, out.string()});
  // The roots are 1, 3, 4, 10, 12, 16 and 19, the loops 3/2 and 15/12; node 1 holds two of the
  // five properties.
  EXPECT_EQ(py.out, "nodes=19 roots=7 loops=2 props=5 attrs=1\n") << py.err;
  const auto brief = tulk_test::run_child(tulk_test::build_dir() + "/bin/tulk-brief", {out.string()});
  EXPECT_EQ(brief.status, 0) << brief.err;
  // With x equal to the id, a link is as long as its ids differ: 1 for 1-2, 3 for 4 to 7, 4 for
  // the tree of 10 (11 hangs on 9, which adds 2), 3 for 12 to 15 and 2 for 16 to 18. Loops add
  // nothing.
  EXPECT_EQ(brief.out, "13.00 " + out.string() + "\n");

  // -n 15 replays from commit 0 without the snapshot: the same text.
  fs::remove(out);
  // Called directly because exp() sets no environment, and the checks below look for debug
  // messages. The earlier output is gone, so the text read back must come from this run.
  r = run_export({"-n", "15", "root@127.0.0.1:" + std::to_string(srv.port) + "/brain", out.string()},
                 std::string(kPw) + "\n", {{"TULK_DEBUG", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("model state:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("loading commits 0 to 14"), std::string::npos) << r.err;
  EXPECT_EQ(tulk_test::read_file(out), whole());

  // -n 3: the chain named alpha, node 2 examined.
  r = exp({"-n", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Node 3 is named only in the fourth commit, so here it is still a child of 2 and there is no
  // loop line.
  EXPECT_EQ(tulk_test::read_file(out), header() + comment(3) + line(1, -1) + line(2, 1) + examined_line() + line(3, 2) +
                                            "#Tulk!1@root=alpha\n");
}

TEST_F(ExportSwc, FromTheSnapshotAfterARestart) {
  populate();
  ASSERT_EQ(srv.stop(), 0);
  srv.start();  // the snapshot is made when the repository loads
  auto c = open_repo(srv.port, "root", kPw, "brain");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto m = c->outcome(c->api.get_model(c->end));
    // A failed reply and an empty file both mean "not yet". Exporting before the snapshot exists
    // would fetch commits and break the last check.
    if (m.has_value() && m.get().file.length() > 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no snapshot";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto r = run_export({"root@127.0.0.1:" + std::to_string(srv.port) + "/brain", out.string()},
                            std::string(kPw) + "\n", {{"TULK_DEBUG", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tulk_test::read_file(out), whole());
  // The snapshot covered everything: no commits were asked for.
  EXPECT_NE(r.err.find("model state: 15 commits"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("loading commits"), std::string::npos) << r.err;
}

TEST_F(ExportSwc, GzipUnderTheGivenName) {
  populate();
  const auto r = exp({"-z"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto gz = tulk_test::run_child("/bin/gzip", {"-dc", out.string()});
  ASSERT_EQ(gz.status, 0) << gz.err;
  EXPECT_EQ(gz.out, whole());
}

TEST_F(ExportSwc, SplitFilesByGroup) {
  populate();
  fs::create_directory(out);
  // A link in the folder under a name the export writes is replaced.
  const auto victim = out_dir / "victim";
  tulk_test::write_file(victim, "keep");
  fs::create_symlink(victim, out / "000-2-TREES.swc");
  const auto r = exp({"-s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tulk_test::read_file(victim), "keep");
  std::string cut = "x";
  for (int i = 0; i < 99; ++i) cut += kEacute;  // 199 bytes
  const std::string head = header() + comment(15);
  // The loop 3/2 ties the trees of 1 and 3 together, and a group of several named trees is called
  // by their number. It is raised, so it leads and the others get 999 before a position that
  // simply runs on: 000, then 999001. The groups of 4 and 10 have four nodes each, so the smaller
  // root goes first. The unnamed trees 12, 16 and 19 share one file.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"000-2-TREES.swc", head + line(1, -1) + line(2, 1) + examined_line() + line(3, -1) + "#Tulk!3/2\n" +
                              "#Tulk!1@raise=1\n#Tulk!1@root=alpha\n#Tulk!3@root=gamma\n"},
      {"999001@a_b.swc", head + line(4, -1) + line(5, 4) + line(6, 5) + line(7, 6) + "#Tulk!4@root=a/b\n"},
      {"999002@" + cut + ".swc",
       head + line(10, -1) + line(9, 10) + line(8, 9) + line(11, 9) + "#Tulk!10@root=" + long_name() + "\n"},
      {"999003-JUNK.swc", head + line(12, -1) + line(13, 12) + line(14, 13) + line(15, 14) + "#Tulk!15/12\n" +
                              line(16, -1) + line(17, 16) + line(18, 17) + line(19, -1)},
  };
  std::set<std::string> names;
  for (const auto& [name, text] : want) {
    names.insert(name);
    EXPECT_EQ(tulk_test::read_file(out / name), text) << name;
  }
  EXPECT_EQ(entries(out), names);

  // With -z the same texts, compressed, under ".swc.gz".
  const fs::path zdir = out_dir / "z";
  // This folder does not exist yet: a split export creates the last folder of its path, but not a
  // missing one above it.
  const auto rz = run_export({"-s", "-z", "root@127.0.0.1:" + std::to_string(srv.port) + "/brain", zdir.string()},
                             std::string(kPw) + "\n");
  ASSERT_EQ(rz.status, 0) << rz.err;
  for (const auto& [name, text] : want) {
    const auto gz = tulk_test::run_child("/bin/gzip", {"-dc", (zdir / (name + ".gz")).string()});
    EXPECT_EQ(gz.out, text) << name;
  }
}

struct bad_output {
  const char* what;
  std::vector<std::string> flags;
  std::string path;     // under the output folder
  std::string message;  // after "fatal: "
};

TEST_F(ExportSwc, BadOutputsChangeNothing) {
  populate();
  fs::create_directory(out_dir / "dir");
  tulk_test::write_file(out_dir / "file", "old");
  const std::string base = out_dir.path().string() + "/";
  const std::vector<bad_output> cases = {
      {"a folder as output", {}, "dir", "failed to open file"},
      {"a missing folder", {}, "nosuch/brain.swc", "failed to open file"},
      {"split onto a file", {"-s"}, "file", "`" + base + "file': Not a directory"},
      {"split under a missing folder", {"-s"}, "nosuch/split", "`" + base + "nosuch/split': No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"root@127.0.0.1:" + std::to_string(srv.port) + "/brain", base + c.path});
    const auto r = run_export(args, std::string(kPw) + "\n");
    EXPECT_EQ(r.status, 1) << c.what;
    // Only the end is compared, so anything the program prints before its fatal line does not
    // matter.
    EXPECT_TRUE(r.err.ends_with("fatal: " + c.message + "\n")) << c.what << ": " << r.err;
    EXPECT_EQ(entries(out_dir.path()), (std::set<std::string>{"dir", "file"})) << c.what;
    EXPECT_TRUE(entries(out_dir / "dir").empty()) << c.what;
    EXPECT_EQ(tulk_test::read_file(out_dir / "file"), "old") << c.what;
  }
}

// Both names start as one file, so writing into it in place would change both. The old text
// survives under the other name only if a new file takes over the output's name.
TEST_F(ExportSwc, HardLinkedOutputKeepsTheOldContentUnderTheOtherName) {
  populate();
  tulk_test::write_file(out, "old");
  fs::create_hard_link(out, out_dir / "other");
  const auto r = exp({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tulk_test::read_file(out), whole());
  EXPECT_EQ(tulk_test::read_file(out_dir / "other"), "old");
}

}  // namespace
