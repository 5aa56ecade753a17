// The raw archive writer on its own: records stored byte for byte, large
// records in several chunks, and every refusal leaving nothing behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/encode.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "export/raw-export.hh"
#include "corelib/record-file.hh"
#include "testutil/mem-file-text.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;
using tulk::exporter::write_raw_archive;
using tulk_test::file_of;
using tulk_test::text_of;

// Replies are made by joining records, each a saved commit_info followed directly by its delta,
// and given to write_raw_archive with the number of records wanted. The archive is then opened
// again and read entry by entry, with the record's index as the key. For replies and paths that
// must be refused, the tests compare the exception's text and, where a folder exists, list it to
// catch partial or temporary files. The last test compares serialize_record with the bytes that
// save() gives for the same history.
std::string header(const tulk::commit_info& info) {
  std::stringbuf sb;
  info.save(sb);
  return std::move(sb).str();
}

// n generated records of every kind, and one of 200000 bytes at the end.
std::vector<std::string> records(std::size_t n) {
  tulk_test::repo_generator gen(3);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto g = gen.next();
    // No length stands between header and delta or between records, so the writer has to find each
    // boundary by parsing.
    out.push_back(header(g.info) + g.delta);
  }
  tulk::delta<tulk::add_prop_> big{{1, 0}, {}, "note=" + std::string(200000, 'x')};
  std::stringbuf sb;
  tulk::delta_traits<tulk::add_prop_>::save(big, sb);
  // It takes number n, after 0 to n - 1, so the result holds n + 1 records: records(1) gives two,
  // and a caller that passes 1 to the writer leaves the big one out.
  out.push_back(header({static_cast<std::uint32_t>(n), "ann", 5, 0, tulk::delta_type::add_prop_}) + sb.str());
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// A missing entry gives a marker text, so it can be told from one that is present but empty.
std::string entry(const tulk::archive& a, std::uint64_t i) {
  std::array<char, 32> name{};
  auto sb = a.reader_streambuf(tulk::to_string_lex(name, i));
  if (!sb) return "<missing>";
  std::ostringstream os;
  os << sb.get();
  return os.str();
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(RawArchive, StoresEachRecordUnchangedAndBigOnesInChunks) {
  tulk_test::TempDir tmp;
  const auto recs = records(30);
  const auto path = tmp / "out.repo";
  write_raw_archive(path.string(), recs.size(), file_of(joined(recs)));
  EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"out.repo"});
  const tulk::archive a(path.c_str(), true);
  for (std::size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(entry(a, i), recs[i]) << i;
  EXPECT_EQ(entry(a, recs.size()), "<missing>");
  // Guards the test itself: a smaller last record would no longer show that several chunks are
  // joined correctly.
  EXPECT_GT(recs.back().size(), 3 * tulk::archive::CHUNK_DATA);
}

TEST(RawArchive, ModeIsTheArchivesLessTheUmask) {
  // 0640 loses nothing to 022, while 077 takes the group's read bit and leaves 0600. The umask
  // belongs to the whole process, so it is put back before the check.
  for (const auto& [mask, want] : {std::pair<mode_t, fs::perms>{022, fs::perms(0640)}, {077, fs::perms(0600)}}) {
    tulk_test::TempDir tmp;
    const mode_t old = ::umask(mask);
    write_raw_archive((tmp / "out.repo").string(), 1, file_of(joined(records(1))));
    ::umask(old);
    EXPECT_EQ(fs::status(tmp / "out.repo").permissions(), want) << mask;
  }
}

TEST(RawArchive, FewerThanTheRecordsOfTheReplyTakesTheFirstOnes) {
  tulk_test::TempDir tmp;
  const auto recs = records(10);
  const auto path = tmp / "out.repo";
  // The reply holds eleven records. The eight left over are neither an error nor stored.
  write_raw_archive(path.string(), 3, file_of(joined(recs)));
  const tulk::archive a(path.c_str(), true);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entry(a, i), recs[i]);
  EXPECT_EQ(entry(a, 3), "<missing>");
}

struct damage {
  const char* name;
  std::string reply;
  std::uint64_t n;
  std::string message;
};

TEST(RawArchive, ShortOrBrokenRepliesWriteNothing) {
  const auto recs = records(4);
  const std::string all = joined(recs);
  const std::string first = recs[0];
  const std::string head = header({0, "ann", 1, 1, tulk::delta_type::add_edge_});
  // Each row breaks the reply at another point of the parse. Asking for one record more than there
  // are fails like an empty reply, since both end where a header should start. The two bad kinds
  // have bytes after the header, so it is the kind that is refused and not a missing delta.
  const std::vector<damage> table = {
      {"empty reply", "", 1, "commit file no commit info"},
      {"one record short", all, recs.size() + 1, "commit file no commit info"},
      {"cut in a header", first + head.substr(0, 3), 2, "commit file no commit info"},
      {"cut in a delta", first.substr(0, first.size() - 1), 1, "commit file no delta"},
      {"header without delta", head, 1, "commit file no delta"},
      {"kind 0", header({0, "ann", 1, 1, tulk::delta_type::invalid}) + "xx", 1, "invalid delta type"},
      {"kind 2000", header({0, "ann", 1, 1, static_cast<tulk::delta_type>(2000)}) + "xx", 1, "invalid delta type2"},
  };
  for (const auto& d : table) {
    tulk_test::TempDir tmp;
    const auto path = tmp / "out.repo";
    try {
      write_raw_archive(path.string(), d.n, file_of(d.reply));
      // Without this a call that does not throw would pass, as the message is compared only in the
      // handler.
      ADD_FAILURE() << d.name << ": no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), d.message) << d.name;
    }
    EXPECT_TRUE(files_in(tmp.path()).empty()) << d.name;
  }
}

TEST(RawArchive, AnExistingOutputIsNeverReplaced) {
  tulk_test::TempDir tmp;
  const auto path = tmp / "out.repo";
  tulk_test::write_file(path, "precious");
  const auto recs = records(2);
  try {
    write_raw_archive(path.string(), recs.size(), file_of(joined(recs)));
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "`" + path.string() + "' exists");
  }
  EXPECT_EQ(tulk_test::read_file(path), "precious");
  EXPECT_EQ(files_in(tmp.path()), std::vector<std::string>{"out.repo"});
}

TEST(RawArchive, AMissingFolderIsAClearError) {
  tulk_test::TempDir tmp;
  try {
    write_raw_archive((tmp / "no" / "out.repo").string(), 1, file_of(joined(records(1))));
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    // Only the start is compared. The temporary file is to be made in the output's own folder, so
    // a missing folder already shows at that step.
    EXPECT_EQ(std::string(e.what()).rfind("unable to create a temporary file in ", 0), 0u) << e.what();
  }
}

TEST(Serialize, EmptyHistoryIsItsSavedForm) {
  std::stringbuf sb;
  ASSERT_TRUE(tulk::commit_history().save(sb));
  EXPECT_EQ(text_of(tulk::mem_file(tulk::serialize_record(tulk::commit_history()))), sb.str());
  tulk::commit_history h;
  h.body_count(70000);
  // Adds the odd numbers from 70001 to 75999, 3000 in all, to make the saved form long enough for
  // the size check below.
  for (std::uint32_t t = 70001; t < 76000; t += 2) h.add_tail(t);
  std::stringbuf big;
  ASSERT_TRUE(h.save(big));
  ASSERT_GT(big.str().size(), 4096u);  // more than the first block of the file
  EXPECT_EQ(text_of(tulk::mem_file(tulk::serialize_record(h))), big.str());
}

}  // namespace
