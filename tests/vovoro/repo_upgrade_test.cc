// Black-box tests of tulk-repo-upgrade: old-layout folders in, archives
// out, read back with the archive reader and with mdb_dump.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "corelib/model.hh"
#include "corelib/packed-ids.hh"
#include "corelib/streambuf.hh"
#include "testutil/model-random.hh"
#include "testutil/old-repo.hh"
#include "testutil/run-child.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;
using tulk_test::old_commit;

// Builds the path from the build folder, so the tests run the binary of the current build rather
// than one found on PATH.
std::string tool() { return tulk_test::build_dir() + "/bin/tulk-repo-upgrade"; }

// Runs the tool to its end as a separate process; what a test learns comes from the exit status,
// the two captured output streams and the files left on disk.
tulk_test::ChildResult upgrade(const fs::path& dir, const fs::path& db) {
  return tulk_test::run_child(tool(), {dir.string(), db.string()});
}

// The archive's name for entry i. The text is copied into a string before the local buffer goes
// out of scope.
std::string entry_name(std::uint64_t i) {
  std::array<char, 32> buf;
  return std::string(tulk::to_string_lex(buf, i));
}

// The names in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  // A directory iterator gives names in no fixed order, so they are sorted before being compared
  // with literal lists.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The record the archive must hold for an old commit numbered i.
std::string expected_record(const old_commit& c, std::uint32_t i) {
  // The new header is written first, with i as the id whatever id the old commit stored, and the
  // old delta bytes follow unchanged. A stored record can therefore be compared byte for byte.
  std::stringbuf sb;
  tulk::commit_info{i, c.who, c.when, c.nid0, static_cast<tulk::delta_type>(c.type)}.save(sb);
  return std::move(sb).str() + c.delta;
}

// The full path of an executable, or an empty string when no PATH folder has it. An unset PATH
// falls back to /usr/bin:/bin, and empty PATH elements are skipped.
std::string program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
  return {};
}

// Each entry's stored bytes, from mdb_dump's hex output: keys are the name,
// 0xFF and the chunk offset; values a flag byte and the chunk's data.
std::map<std::string, std::string> dump_entries(const std::string& text) {
  // Turns each pair of hex digits into one byte, so "ff00" gives two bytes. A lone digit at the
  // end would be dropped.
  const auto unhex = [](const std::string& h) {
    std::string s;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  std::istringstream in(text);
  std::string line;
  // Skips the dump's own header; the data lines begin right after HEADER=END.
  while (std::getline(in, line) && line != "HEADER=END") {
  }
  // Chunks by name and stream offset (keys sort by their bytes, not by
  // offset).
  std::map<std::string, std::map<std::uint64_t, std::string>> chunks;
  // Key and value lines alternate until DATA=END. Each starts with a space, which substr(1)
  // removes before decoding.
  for (std::string key, value; std::getline(in, key) && key != "DATA=END" && std::getline(in, value);) {
    const std::string k = unhex(key.substr(1)), v = unhex(value.substr(1));
    // The first 0xFF ends the name, so this works only for names that don't contain that byte
    // themselves.
    const std::size_t sep = k.find('\xff');
    std::uint64_t off = 0;
    // The offset is held in groups of 7 bits, lowest group first, so the loop walks back from the
    // last byte. The bytes 0x80 0x20 give 32, then 32 << 7 | 0 = 4096. With no bytes after the
    // separator the offset stays 0.
    for (std::size_t i = k.size(); i-- > sep + 1;) off = off << 7 | (static_cast<unsigned char>(k[i]) & 0x7f);
    chunks[k.substr(0, sep)][off] = v;
  }
  std::map<std::string, std::string> entries;
  for (const auto& [name, parts] : chunks) {
    std::string& data = entries[name];
    for (const auto& [off, v] : parts) {
      // Chunks come in ascending offset here, so each must start where the data gathered so far
      // ends; a gap or an overlap shows as a mismatch.
      EXPECT_EQ(off, data.size()) << name;
      // The flag is 0 on an entry's last chunk and 0xFF on those before it. The last one is
      // recognised by its address in the map, as equal contents could occur twice.
      EXPECT_EQ(v[0], &v == &parts.rbegin()->second ? '\0' : '\xff') << name;
      data += v.substr(1);
    }
  }
  return entries;
}

TEST(RepoUpgrade, ConvertsEveryKind) {
  tulk_test::TempDir tmp;
  // Commits 0 to 139; the two added below take 140 and 141, so a commit's index in the vector is
  // also its number.
  std::vector<old_commit> history = tulk_test::random_old_history(31, 140);
  // Records larger than one archive chunk.
  tulk_test::model_random rnd(5);
  history.push_back(old_commit::of(140, "big", 7, 1, tulk::delta<tulk::add_edge_>{{}, {}, rnd.chain(30000)}));
  // Uses the older form of the delta, with a plain list of 40000 ids, which the checks below also
  // pass through the upgrade to the packed form.
  tulk::delta<tulk::reset_proofread_0_> reset{rnd.ids(40000), {{4, "a"}}};
  history.push_back(old_commit::of(141, "big", 8, 2, reset));
  tulk_test::write_old_repo(tmp / "repo", history);
  fs::create_directories(tmp / "out");
  const fs::path db = tmp / "out" / "project.repo";

  const auto r = upgrade(tmp / "repo", db);
  ASSERT_EQ(r.status, 0) << r.err;
  // A successful run prints nothing on either stream.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // No temporary file or lock file stays.
  EXPECT_EQ(listing(tmp / "out"), std::vector<std::string>{"project.repo"});
  // Masking with others_all leaves just the bits for other users, so the test accepts any owner
  // and group permissions.
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::others_all, fs::perms::none);

  {
    // Opened in its own block, so this reader is closed before mdb_dump opens the same file.
    const tulk::archive a(db.string().c_str(), true);
    for (std::uint32_t i = 0; i < history.size(); ++i) {
      SCOPED_TRACE(i);
      // One stream serves the whole record: loading the header leaves it at the first byte of the
      // delta, which is loaded next.
      const auto sb = a.reader_streambuf(entry_name(i));
      ASSERT_TRUE(sb);
      tulk::commit_info info;
      ASSERT_TRUE(info.load(*sb));
      EXPECT_EQ(info, (tulk::commit_info{i, history[i].who, history[i].when, history[i].nid0,
                                         static_cast<tulk::delta_type>(history[i].type)}));
      // Calls the lambda with the type that belongs to the stored kind, so each delta is decoded
      // by its own loader. A failed ASSERT in here leaves the lambda alone; the loop goes on with
      // the next commit.
      tulk::delta_variant::do_select(info.type, [&](auto kind) {
        using K = decltype(kind);
        tulk::delta<K> d, original;
        ASSERT_TRUE(tulk::delta_traits<K>::load(d, *sb));
        EXPECT_EQ(sb->sgetc(), std::char_traits<char>::eof());  // nothing after the delta
        // The old bytes are decoded with the same loader, so the two deltas can be compared as
        // values.
        std::stringbuf src(history[i].delta);
        ASSERT_TRUE(tulk::delta_traits<K>::load(original, src));
        EXPECT_EQ(d, original);
        if constexpr (std::is_same_v<K, tulk::reset_proofread_0_>) {
          // Stored as it was; clients upgrade it when they load it.
          const auto ids = d.nodes;
          // Moves from d, which is why its ids were copied first and the comparison with the
          // original was made earlier.
          const tulk::delta<tulk::reset_proofread_> up = tulk::upgrade_delta(std::move(d));
          // The packed form gives ids back in ascending order, so the old list is sorted before
          // the two are compared.
          std::vector<std::uint32_t> back, sorted(ids.begin(), ids.end());
          ASSERT_TRUE(tulk::unpack_ascending_ids(up.nodes, back));
          std::sort(sorted.begin(), sorted.end());
          EXPECT_EQ(back, sorted);
        }
      });
    }
    // The name just past the last commit must be missing, which shows that no extra entry follows.
    EXPECT_FALSE(a.reader_streambuf(entry_name(history.size())));
  }

  // A second look at the file through LMDB's own tool, independent of the archive reader used
  // above. Without the tool just this part is skipped; the checks above have run by then.
  const std::string mdb_dump = program_on_path("mdb_dump");
  if (mdb_dump.empty()) GTEST_SKIP() << "mdb_dump (lmdb-utils) is not installed";
  // The -n option tells mdb_dump that the database is a single file and not a folder.
  const auto d = tulk_test::run_child(mdb_dump, {"-n", db.string()});
  ASSERT_EQ(d.status, 0) << d.err;
  const auto entries = dump_entries(d.out);
  // Equal counts, together with every expected name being found below, rule out stray entries.
  EXPECT_EQ(entries.size(), history.size());
  for (std::uint32_t i = 0; i < history.size(); ++i) {
    ASSERT_TRUE(entries.contains(entry_name(i))) << i;
    EXPECT_EQ(entries.at(entry_name(i)), expected_record(history[i], i)) << i;
  }
}

TEST(RepoUpgrade, EmptyFolderGivesEmptyArchive) {
  tulk_test::TempDir tmp;
  fs::create_directories(tmp / "repo");
  fs::create_directories(tmp / "repo" / "notes");  // not a commit file name
  // The leading zero keeps this from counting as commit 1. If it were taken, the run would fail,
  // as the file is empty and commit 0 is missing.
  tulk_test::write_file(tmp / "repo" / "01", "");  // nor this
  const auto r = upgrade(tmp / "repo", tmp / "db");
  ASSERT_EQ(r.status, 0) << r.err;
  const tulk::archive a((tmp / "db").string().c_str(), true);
  // The archive exists and opens, yet holds no first entry.
  EXPECT_FALSE(a.reader_streambuf(entry_name(0)));
}

TEST(RepoUpgrade, BytesAfterTheDeltaAreIgnored) {
  tulk_test::TempDir tmp;
  const auto h = tulk_test::random_old_history(9, 2);
  tulk_test::write_old_repo(tmp / "repo", h);
  // Replaces commit 1 with its valid bytes plus a tail; commit 0 stays as it was.
  tulk_test::write_file(tmp / "repo" / "1", tulk_test::old_commit_bytes(h[1]) + "trailing bytes");
  const auto r = upgrade(tmp / "repo", tmp / "db");
  ASSERT_EQ(r.status, 0) << r.err;
  const tulk::archive a((tmp / "db").string().c_str(), true);
  const auto sb = a.reader_streambuf(entry_name(1));
  ASSERT_TRUE(sb);
  // Asks for up to 65536 bytes and then shrinks to the count really read, so a tail carried into
  // the archive would make the strings differ.
  std::string stored(1 << 16, '\0');
  stored.resize(static_cast<std::size_t>(sb->sgetn(stored.data(), static_cast<std::streamsize>(stored.size()))));
  EXPECT_EQ(stored, expected_record(h[1], 1));
}

// What the tool refuses: one line on stderr, status 255, no archive.
TEST(RepoUpgrade, Failures) {
  // Six commits, numbered 0 to 5, shared by all rows. Each row gets its own copy and may change it
  // without affecting the next.
  const auto one = tulk_test::random_old_history(3, 6);
  struct row {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*prepare)(const fs::path& repo, std::vector<old_commit> h);
    std::string message;
  };
  const std::vector<row> rows = {
      {"missing folder", [](const fs::path&, std::vector<old_commit>) {},
       "fatal: stat() err: No such file or directory\n"},
      {"folder is a file", [](const fs::path& repo, std::vector<old_commit>) { tulk_test::write_file(repo, "x"); },
       "fatal: stat() err: Not a directory\n"},
      {"gap in the numbering",
       [](const fs::path& repo, std::vector<old_commit> h) {
         tulk_test::write_old_repo(repo, h);
         // Commit 4 is still there, so the hole at 3 cannot be taken for the end of the history.
         fs::remove(repo / "3");
       },
       "fatal: missing commit file 3 (the folder holds commit file 4)\n"},
      {"header truncated",
       [](const fs::path& repo, std::vector<old_commit> h) {
         tulk_test::write_old_repo(repo, h);
         // A single byte ends the header early and gives the plain "truncated" message; the next
         // row keeps three bytes, stops inside the name and gets the other wording.
         tulk_test::write_file(repo / "2", tulk_test::old_header_bytes(h[2]).substr(0, 1));
       },
       "fatal: commit file truncated\n"},
      {"author name cut short",
       [](const fs::path& repo, std::vector<old_commit> h) {
         tulk_test::write_old_repo(repo, h);
         tulk_test::write_file(repo / "2", tulk_test::old_header_bytes(h[2]).substr(0, 3));
       },
       "fatal: commit file damaged or truncated\n"},
      {"delta truncated",
       [](const fs::path& repo, std::vector<old_commit> h) {
         tulk_test::write_old_repo(repo, h);
         const std::string bytes = tulk_test::old_commit_bytes(h[5]);
         // Losing just the final byte is enough: the header still loads, and the delta runs out of
         // input.
         tulk_test::write_file(repo / "5", bytes.substr(0, bytes.size() - 1));
       },
       "fatal: commit file truncated\n"},
      {"empty commit file",
       [](const fs::path& repo, std::vector<old_commit> h) {
         tulk_test::write_old_repo(repo, h);
         tulk_test::write_file(repo / "0", "");
       },
       "fatal: commit file truncated\n"},
      {"overlong varint",
       [](const fs::path& repo, std::vector<old_commit> h) {
         tulk_test::write_old_repo(repo, h);
         // Each 0x81 has its top bit set, meaning that more bytes follow. Twelve groups of 7 bits
         // make 84, more than a 64-bit number can hold.
         tulk_test::write_file(repo / "1", std::string(12, '\x81') + tulk_test::old_commit_bytes(h[1]));
       },
       "fatal: commit file damaged or truncated\n"},
      {"wrong id",
       [](const fs::path& repo, std::vector<old_commit> h) {
         // The commit in sixth place, number 5, now claims to be 6.
         h[5].stored_id = 6;
         tulk_test::write_old_repo(repo, h);
       },
       "fatal: commit file wrong id\n"},
      {"kind 1032",
       [](const fs::path& repo, std::vector<old_commit> h) {
         // This kind is known to the model but has no place in an old-layout folder, so the tool
         // refuses it although its delta is well formed.
         h[4] = old_commit::of(4, "x", 1, 1, tulk::delta<tulk::reset_proofread_>{{34, 5}, {}});
         tulk_test::write_old_repo(repo, h);
       },
       "fatal: invalid delta type2\n"},
      {"kind 0",
       [](const fs::path& repo, std::vector<old_commit> h) {
         // Kind 0 has a message of its own, without the "2" that unknown kinds such as 2000 get.
         h[1].type = 0;
         tulk_test::write_old_repo(repo, h);
       },
       "fatal: invalid delta type\n"},
      {"unknown kind",
       [](const fs::path& repo, std::vector<old_commit> h) {
         h[1].type = 2000;
         tulk_test::write_old_repo(repo, h);
       },
       "fatal: invalid delta type2\n"},
      {"folder named 0",
       [](const fs::path& repo, std::vector<old_commit>) { fs::create_directories(repo / "0"); },
       "fatal: commit file error\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tulk_test::TempDir tmp;
    // The repo folder isn't created beforehand, as the first row needs it missing and the second
    // puts a file in its place.
    r.prepare(tmp / "repo", one);
    // The output has a folder to itself, so the listing below also catches a leftover temporary or
    // lock file.
    fs::create_directories(tmp / "out");
    const auto res = upgrade(tmp / "repo", tmp / "out" / "db");
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(res.err, r.message);
    EXPECT_TRUE(listing(tmp / "out").empty()) << ::testing::PrintToString(listing(tmp / "out"));
  }
}

TEST(RepoUpgrade, UnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  tulk_test::TempDir tmp;
  tulk_test::write_old_repo(tmp / "repo", tulk_test::random_old_history(3, 2));
  // With no permission bits the file can't be opened, but it can still be deleted with the folder,
  // since that depends on the folder's permissions.
  fs::permissions(tmp / "repo" / "1", fs::perms::none);
  const auto r = upgrade(tmp / "repo", tmp / "db");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "fatal: failed to open file\n");
  EXPECT_FALSE(fs::exists(tmp / "db"));
}

TEST(RepoUpgrade, ExistingOutputIsKept) {
  tulk_test::TempDir tmp;
  tulk_test::write_old_repo(tmp / "repo", tulk_test::random_old_history(3, 2));
  tulk_test::write_file(tmp / "db", "precious");
  const auto r = upgrade(tmp / "repo", tmp / "db");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "fatal: output exists: " + (tmp / "db").string() + "\n");
  EXPECT_EQ(tulk_test::read_file(tmp / "db"), "precious");
  // Besides the untouched output, the listing shows that no temporary file was left next to it.
  EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"db", "repo"}));
}

TEST(RepoUpgrade, OutputFolderMissing) {
  tulk_test::TempDir tmp;
  tulk_test::write_old_repo(tmp / "repo", tulk_test::random_old_history(3, 2));
  const auto r = upgrade(tmp / "repo", tmp / "nowhere" / "db");
  EXPECT_EQ(r.status, 255);
  // Checks the start of the message and the system's error text separately; what stands between
  // them is left open.
  EXPECT_EQ(r.err.rfind("fatal: failed to create ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST(RepoUpgrade, InterruptLeavesNothingBehind) {
  tulk_test::TempDir tmp;
  // Many commits make the run long enough for a signal to arrive in the middle of it.
  tulk_test::write_old_repo(tmp / "repo", tulk_test::random_old_history(5, 20000));
  // Both rounds use the same output path, so the second also relies on the first having left
  // nothing there.
  for (const int sig : {SIGINT, SIGTERM}) {
    const std::string prog = tool(), dir = (tmp / "repo").string(), db = (tmp / "db").string();
    // posix_spawn wants pointers to non-const char and a null at the end. The three strings are
    // named variables so that the pointers stay valid during the call.
    char* const argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>(dir.c_str()),
                          const_cast<char*>(db.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
    // Signalled once the temporary exists: the conversion is under way.
    const auto converting = [&] {
      for (const auto& e : fs::directory_iterator(tmp.path()))
        if (e.path().filename().string().starts_with("db.upgrade-")) return true;
      return false;
    };
    // Set once waitpid has collected the child. From then on the pid must not be signalled or
    // waited for again, as the system may reuse it.
    bool ended = false;
    int status = 0;
    while (!converting() && !ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (ended) GTEST_SKIP() << "the conversion ended before it could be interrupted";
    ::kill(pid, sig);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child may finish between the last look at the folder and the signal; such a run proves
    // nothing about interruption.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) GTEST_SKIP() << "the conversion ended before the signal";
    // The process has to die from the signal itself, so that its parent sees an interruption and
    // not an ordinary exit status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"repo"}) << sig;
  }
}

TEST(RepoUpgrade, WrongArgumentCount) {
  // None, one and three arguments: too few and too many around the two that are needed.
  const std::vector<std::vector<std::string>> cases = {{}, {"dir"}, {"dir", "db", "more"}};
  for (const auto& args : cases) {
    const auto r = tulk_test::run_child(tool(), args);
    EXPECT_EQ(r.status, 255);
    // The usage line starts with the program's path as it was called and goes to stderr, leaving
    // stdout empty.
    EXPECT_EQ(r.err, tool() + " DIR DB_FILE\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
