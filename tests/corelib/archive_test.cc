/*
 * Tests an archive that keeps named byte streams in one LMDB file, split into chunks of at most D
 * data bytes behind a flag byte. Most tests write with store, which fills an archive::writer and
 * flushes it, then read back through a stream buffer, the window reader or the scanner and compare
 * with regenerated pattern bytes. Two helpers go around the archive: dump lists the raw keys and
 * values, and RawStore damages them. Both are used only after the archive object has been closed,
 * so tests that need them wrap the archive in its own scope.
 */
#include "corelib/archive.hh"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "testutil/stream-check.hh"
#include "testutil/temp-dir.hh"

namespace {

using tulk_test::thrown_code;

using tulk::archive;
using traits = std::streambuf::traits_type;
constexpr std::size_t D = archive::CHUNK_DATA;  // 65519

// The chunk key of a stream, encoded here on its own.
std::string chunk_key(const std::string& name, std::uint64_t off) {
  // The 0xff byte ends the name, so the keys of a stream A cannot be mistaken for those of a
  // stream A1.
  std::string k = name + '\xff';
  // Writes the offset in groups of seven bits, lowest first, with the high bit set while more
  // follow. 65519 gives ef ff 03, and 0 still gives one byte because the test comes last. In byte
  // order the key for 2 * D (de ff 07) sorts before the one for D (ef ff 03), so key order is not
  // offset order.
  do {
    unsigned char b = off & 0x7f;
    off >>= 7;
    k += static_cast<char>(off ? b | 0x80 : b);
  } while (off);
  return k;
}

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte such as 0xff in a signed char would give a negative index.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The store's keys and values (in hex) as mdb_dump prints them.
std::map<std::string, std::string> dump(const std::filesystem::path& file) {
  // The -n option tells mdb_dump that the store is a plain file and not a directory. The quotes
  // keep a path with spaces in one argument.
  const std::string cmd = "mdb_dump -n '" + file.string() + "'";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run mdb_dump");
  std::string text;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  // A missing tool shows up here and not at popen, which only starts the shell.
  if (pclose(p) != 0) throw std::runtime_error("mdb_dump failed (is lmdb-utils installed?)");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::map<std::string, std::string> kv;
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "HEADER=END") ++i;
  // After the header, key and value lines alternate, each with one leading space that substr(1)
  // removes.
  for (++i; i + 1 < lines.size() && lines[i] != "DATA=END"; i += 2) kv[lines[i].substr(1)] = lines[i + 1].substr(1);
  return kv;
}

// Direct access to the LMDB file, for damaging it. Only while no archive
// object has the file open.
class RawStore {
 public:
  explicit RawStore(const std::filesystem::path& file) {
    check(mdb_env_create(&_env));
    // MDB_NOSUBDIR makes LMDB treat the path as the data file itself, with its lock file beside
    // it.
    check(mdb_env_open(_env, file.c_str(), MDB_NOSUBDIR, 0640));
  }
  ~RawStore() { mdb_env_close(_env); }

  std::string get(const std::string& key) {
    std::string out;
    edit([&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
      check(mdb_get(txn, dbi, &k, &v));
      // Copied inside the transaction, because LMDB's value pointer refers to mapped memory that
      // is valid only until the transaction ends.
      out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    });
    return out;
  }
  void put(const std::string& key, const std::string& value) {
    edit([&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v{value.size(), const_cast<char*>(value.data())};
      check(mdb_put(txn, dbi, &k, &v, 0));
    });
  }
  void del(const std::string& key) {
    edit([&](MDB_txn* txn, MDB_dbi dbi) {
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      check(mdb_del(txn, dbi, &k, nullptr));
    });
  }

 private:
  static void check(int rc) {
    if (rc) throw std::runtime_error(mdb_strerror(rc));
  }
  // Runs one callback in a write transaction of its own and commits it; get goes this way too.
  // When edit returns, the change is in the file for the next archive to find.
  void edit(const std::function<void(MDB_txn*, MDB_dbi)>& f) {
    MDB_txn* txn;
    check(mdb_txn_begin(_env, nullptr, 0, &txn));
    MDB_dbi dbi;
    // The null name selects the unnamed main database, where the archive's keys are found.
    check(mdb_dbi_open(txn, nullptr, 0, &dbi));
    f(txn, dbi);
    check(mdb_txn_commit(txn));
  }
  MDB_env* _env = nullptr;
};

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A call that wrongly succeeds yields this text, so the comparison with the expected message
  // fails and shows why.
  return "(nothing thrown)";
}

// Writes a stream, committing in pieces whose sizes come from rng: whole
// buffers (using the overflow room), tiny pieces and anything between.
bool store(const archive& a, const std::string& name, const std::string& bytes, std::mt19937_64& rng) {
  archive::writer w(a, name);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Asked for again in each round, since a commit moves the place where the next bytes belong.
    std::span<char> room = w.buffer();
    std::size_t k;
    switch (rng() % 3) {
      case 0: k = room.size(); break;
      case 1: k = 1 + rng() % 200; break;
      default: k = 1 + rng() % room.size(); break;
    }
    // Limits the piece to the room offered and to the bytes left. Both are at least 1 here, so
    // each round makes progress.
    k = std::min({k, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, k);
    w.commit(k);
    at += k;
  }
  return w.flush();
}

bool store(const archive& a, const std::string& name, const std::string& bytes) {
  // Uses the writer's own write instead of filling its buffer by hand, so the two overloads cover
  // both ways in.
  archive::writer w(a, name);
  w.write(bytes);
  return w.flush();
}

std::string read_stream(const archive& a, const std::string& name) {
  auto sb = a.reader_streambuf(name);
  // A missing stream throws, which keeps it apart from an empty one that returns an empty string.
  if (!sb) throw std::runtime_error("no stream " + name);
  // 65536 bytes is more than the 65519 of a chunk, so reading a longer stream crosses a boundary
  // within one sgetn.
  std::string out(1 << 16, '\0');
  std::string all;
  for (std::streamsize n; (n = sb->sgetn(out.data(), static_cast<std::streamsize>(out.size()))) > 0;)
    all.append(out.data(), static_cast<std::size_t>(n));
  return all;
}

class Archive : public ::testing::Test {
 protected:
  // Declared before file, whose initializer uses it; members are built in this order.
  tulk_test::TempDir dir;
  const std::filesystem::path file = dir / "test.repo";
};

TEST_F(Archive, KeyLayoutOnDisk) {
  const std::string two = tulk_test::pattern_bytes(D + 1, 1);
  const std::string three = tulk_test::pattern_bytes(2 * D + 1, 2);
  {
    archive a(file.c_str(), false);
    ASSERT_TRUE(store(a, "A", two));
    ASSERT_TRUE(store(a, "B", three));
    ASSERT_TRUE(store(a, "E", ""));
    ASSERT_TRUE(store(a, "F", two.substr(0, D)));
  }
  const std::map<std::string, std::string> kv = dump(file);
  // The flag byte ff marks a chunk that has a successor and 00 the last one. Stream A has D + 1
  // bytes, so its second chunk holds a single byte at offset D. Stream F has exactly D bytes and
  // needs just one chunk, already flagged 00, with no empty chunk after it. The empty stream E
  // still stores a lone flag byte, which is how it differs from a missing one.
  const std::map<std::string, std::string> want = {
      {"41ff00", "ff" + hex(two.substr(0, D))},
      {"41ffefff03", "00" + hex(two.substr(D))},
      {"42ff00", "ff" + hex(three.substr(0, D))},
      {"42ffefff03", "ff" + hex(three.substr(D, D))},
      {"42ffdeff07", "00" + hex(three.substr(2 * D))},
      {"45ff00", "00"},
      {"46ff00", "00" + hex(two.substr(0, D))},
  };
  EXPECT_EQ(kv.size(), want.size());
  for (const auto& [k, v] : want) {
    auto it = kv.find(k);
    ASSERT_NE(it, kv.end()) << k;
    EXPECT_EQ(it->second, v) << k;
  }
}

TEST_F(Archive, TenThousandRandomStreamsReadBackExactly) {
  constexpr int count = 10000;
  std::mt19937_64 rng(42);
  // Sizes on both sides of the chunk boundaries and of the 127-byte window guarantee come first,
  // so they are covered whatever the generator gives.
  const std::size_t special[] = {0, 1, 127, 128, D - 1, D, D + 1, 2 * D - 1, 2 * D, 2 * D + 1, 3 * D};
  std::vector<std::size_t> sizes;
  for (int i = 0; i < count; ++i) {
    // Past the special sizes, about 70 percent are 1 to 4096 bytes, 20 percent run up to D in a
    // single chunk, and 10 percent span several chunks, up to 3 * D + 1000.
    std::size_t n;
    if (i < static_cast<int>(std::size(special)))
      n = special[i];
    else if (rng() % 10 < 7)
      n = 1 + rng() % 4096;
    else if (rng() % 3 < 2)
      n = 4097 + rng() % (D - 4096);
    else
      n = D + 1 + rng() % (2 * D + 1000);
    sizes.push_back(n);
  }
  auto name = [](int i) { return "rec-" + std::to_string(i); };
  archive a(file.c_str(), false);
  // Mode 2 turns syncing off, so ten thousand separate commits need not each wait for the disk.
  a.begin_buffered(2);
  // The index is also the pattern seed, so the expected bytes can be built again below instead of
  // being kept in memory.
  for (int i = 0; i < count; ++i) ASSERT_TRUE(store(a, name(i), tulk_test::pattern_bytes(sizes[i], i), rng)) << i;
  ASSERT_TRUE(a.end_buffered());

  for (int i = 0; i < count; ++i) {
    const std::string want = tulk_test::pattern_bytes(sizes[i], i);
    auto sb = a.reader_streambuf(name(i));
    ASSERT_TRUE(sb) << i;
    ASSERT_EQ(tulk_test::read_mixed(*sb, i), want) << i;
    sb->close();
    if (i % 10 != 0) continue;
    // The window reader offers at least 127 bytes, or all that remain.
    archive::reader r(a, name(i));
    ASSERT_TRUE(r.exists());
    std::string got;
    for (auto w = r.window(); !w.empty(); w = r.do_buffer()) {
      ASSERT_GE(w.size(), std::min<std::size_t>(127, want.size() - got.size())) << i;
      // Leave fewer than 128 bytes unread before asking for the next window.
      const std::size_t least = w.size() > 127 ? w.size() - 127 : 0;
      // A window of 1000 bytes gives least 873, and exactly 873 are taken since the random part
      // stays below 300. A window of 100 gives least 0, so 0 to 100 bytes are taken.
      const std::size_t take = std::max(least, std::min<std::size_t>(w.size(), rng() % 300));
      got.append(w.data(), take);
      r.advance(take);
    }
    ASSERT_EQ(got, want) << i;
    EXPECT_EQ(r.position(), want.size());
  }
}

TEST_F(Archive, ReadsAcrossChunkBoundaries) {
  const std::string data = tulk_test::pattern_bytes(3 * D + 5000, 5);
  archive a(file.c_str(), false);
  ASSERT_TRUE(store(a, "s", data));

  // One read of 70000 bytes equals 70000 single-byte reads.
  auto bulk = a.reader_streambuf("s");
  // 70000 exceeds D, so both ways of reading must pass from the first chunk into the second.
  std::string big(70000, '\0');
  ASSERT_EQ(bulk->sgetn(big.data(), 70000), 70000);
  auto single = a.reader_streambuf("s");
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += traits::to_char_type(single->sbumpc());
  EXPECT_EQ(big, bytes);
  EXPECT_EQ(big, data.substr(0, 70000));

  // A large read that stops just before a boundary, then reads of any size.
  for (std::size_t before : {1, 2, 64, 126, 127, 128, 129}) {
    for (std::size_t boundary : {D, 2 * D}) {
      auto sb = a.reader_streambuf("s");
      std::string head(boundary - before, '\0');
      ASSERT_EQ(sb->sgetn(head.data(), static_cast<std::streamsize>(head.size())),
                static_cast<std::streamsize>(head.size()));
      // A seek by zero from the current position only reports it, which shows that the bulk read
      // counted its bytes correctly.
      EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, std::ios_base::in),
                static_cast<std::streamoff>(head.size()));
      EXPECT_EQ(head + tulk_test::read_mixed(*sb, before), data) << before << " " << boundary;
    }
  }
}

TEST_F(Archive, StreamBufferSeeksOnlyInsideItsGetArea) {
  const std::string data = tulk_test::pattern_bytes(D + 1000, 6);
  archive a(file.c_str(), false);
  ASSERT_TRUE(store(a, "s", data));
  auto sb = a.reader_streambuf("s");
  const auto in = std::ios_base::in;
  const std::error_code einval(EINVAL, std::generic_category());
  // The first 16384 bytes are on offer before anything has been read, and seeks are judged against
  // this area.
  EXPECT_EQ(sb->in_avail(), 16384);
  EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[0]));
  // One byte has been read, so 100 further is 101. The step back by 101 below then lands exactly
  // on the start.
  EXPECT_EQ(sb->pubseekoff(100, std::ios_base::cur, in), 101);
  EXPECT_EQ(sb->sgetc(), traits::to_int_type(data[101]));
  EXPECT_EQ(sb->pubseekoff(-101, std::ios_base::cur, in), 0);
  // At position 0 there is nothing to put back, and this buffer throws EINVAL where a standard one
  // would return eof.
  EXPECT_EQ(thrown_code([&] { sb->sungetc(); }), einval);
  EXPECT_EQ(thrown_code([&] { sb->pubseekpos(5, in); }), einval);
  EXPECT_EQ(thrown_code([&] { sb->pubseekoff(0, std::ios_base::beg, in); }), einval);
  EXPECT_EQ(thrown_code([&] { sb->pubseekoff(D + 10, std::ios_base::cur, in); }), einval);
  // Asking for the output side returns -1 without throwing, unlike the refused input seeks above.
  EXPECT_EQ(sb->pubseekoff(0, std::ios_base::beg, std::ios_base::out), -1);
  // Byte 0 comes next, so none of the refused calls moved the position.
  EXPECT_EQ(sb->sbumpc(), traits::to_int_type(data[0]));
  std::string rest(data.size() - 1, '\0');
  EXPECT_EQ(sb->sgetn(rest.data(), static_cast<std::streamsize>(rest.size())),
            static_cast<std::streamsize>(rest.size()));
  EXPECT_EQ(sb->sgetc(), traits::eof());
  // The value -1 says that the end is known, whereas 0 would only mean that nothing is buffered.
  EXPECT_EQ(sb->in_avail(), -1);
  EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, in), static_cast<std::streamoff>(data.size()));
  sb->close();
}

// Record decoders read blocks and give back what they read beyond their
// record, also once they have met the end of the stream.
TEST_F(Archive, StreamBufferStepsBackAfterTheEnd) {
  const std::string data = tulk_test::pattern_bytes(300, 8);
  archive a(file.c_str(), false);
  ASSERT_TRUE(store(a, "s", data));
  auto sb = a.reader_streambuf("s");
  const auto in = std::ios_base::in;
  char buf[4096];
  EXPECT_EQ(sb->sgetn(buf, sizeof buf), 300);
  EXPECT_EQ(sb->sgetc(), traits::eof());
  // The end was met at 300, so 280 back is 20. Having reported eof must not discard the bytes
  // still held.
  EXPECT_EQ(sb->pubseekoff(-280, std::ios_base::cur, in), 20);
  EXPECT_EQ(sb->sgetn(buf, sizeof buf), 280);
  EXPECT_EQ(std::string(buf, 280), data.substr(20));
  EXPECT_EQ(sb->pubseekoff(0, std::ios_base::cur, in), 300);

  // A commit header and its delta, loaded one after the other.
  std::stringbuf rec;
  const tulk::commit_info info{7, "ann", 1234, 99, tulk::delta_type::proofread_};
  const tulk::delta<tulk::proofread_> d{{5, 3, 10}};
  // Both records go into one stream without a separator, so the delta loads correctly only if the
  // header's load leaves the position right behind the header.
  info.save(rec);
  tulk::delta_traits<tulk::proofread_>::save(d, rec);
  ASSERT_TRUE(store(a, "r", rec.str()));
  auto rb = a.reader_streambuf("r");
  tulk::commit_info info2;
  tulk::delta<tulk::proofread_> d2;
  ASSERT_TRUE(info2.load(*rb));
  ASSERT_TRUE(tulk::delta_traits<tulk::proofread_>::load(d2, *rb));
  EXPECT_EQ(info2, info);
  EXPECT_EQ(d2, d);
}

TEST_F(Archive, EmptyAndMissingStreams) {
  archive a(file.c_str(), false);
  ASSERT_TRUE(store(a, "empty", ""));
  auto sb = a.reader_streambuf("empty");
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->sgetc(), traits::eof());
  EXPECT_EQ(a.reader_streambuf("never"), nullptr);
  // A prefix of a stored name must not match: the lookup has to compare the name in full.
  EXPECT_EQ(a.reader_streambuf("empt"), nullptr);
  EXPECT_FALSE(archive::reader(a, "never").exists());
}

// The scanner hands out one-chunk streams in place, tells longer ones
// apart, and finds names in order (stepping), out of order and missing.
TEST_F(Archive, ScannerFindsStreamsInAndOutOfOrder) {
  archive a(file.c_str(), false);
  const std::string big = tulk_test::pattern_bytes(D + 7, 3);
  ASSERT_TRUE(store(a, "a", "first"));
  ASSERT_TRUE(store(a, "b", big));
  ASSERT_TRUE(store(a, "c", ""));
  ASSERT_TRUE(store(a, "d", "fourth"));
  // Made after the four stores, because a scanner sees only what was committed before it.
  archive::scanner scan(a);
  using found = archive::scanner::found;
  // Copies the bytes out, so the result stays usable when a later find moves the scanner on.
  const auto whole = [&](const char* name) {
    EXPECT_EQ(scan.find(name), found::whole) << name;
    return std::string(scan.bytes().data(), scan.bytes().size());
  };
  EXPECT_EQ(whole("a"), "first");
  // A chunked stream yields no bytes here; the caller has to read it through the ordinary reader,
  // as the next check does.
  EXPECT_EQ(scan.find("b"), found::chunked);
  EXPECT_TRUE(scan.bytes().empty());
  EXPECT_EQ(read_stream(a, "b"), big);
  EXPECT_EQ(whole("c"), "");
  EXPECT_EQ(whole("d"), "fourth");
  EXPECT_EQ(scan.find("e"), found::none);
  EXPECT_EQ(whole("a"), "first");
  // The name falls between b and c, after the scanner has gone back to a, so a miss in the middle
  // is covered as well as one past the end.
  EXPECT_EQ(scan.find("bb"), found::none);
  EXPECT_EQ(whole("d"), "fourth");
  EXPECT_EQ(whole("c"), "");
  // It sees the store as it was when it was made.
  ASSERT_TRUE(store(a, "e", "later"));
  EXPECT_EQ(scan.find("e"), found::none);
  EXPECT_EQ(archive::scanner(a).find("e"), found::whole);
}

TEST_F(Archive, ScannerChecksTheFirstChunk) {
  {
    archive a(file.c_str(), false);
    ASSERT_TRUE(store(a, "s", "data"));
  }
  {
    // Opened between the two archive scopes, so the file has one user at a time.
    RawStore raw(file);
    std::string v = raw.get(chunk_key("s", 0));
    // Valid flags are 00 and ff, so 01 is a value the archive does not write.
    v[0] = '\x01';
    raw.put(chunk_key("s", 0), v);
  }
  archive a(file.c_str(), false);
  archive::scanner scan(a);
  const std::string msg = message_of([&] { scan.find("s"); });
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(msg.rfind("corrupt archive chunk: bad flag byte at offset 0 of stream \"s\"", 0), 0u) << msg;
}

TEST_F(Archive, FirstStreamAtOrAfterAName) {
  archive a(file.c_str(), false);
  // The empty name asks for the first stream of all; an empty store has none.
  EXPECT_EQ(a.first_stream_from(""), std::nullopt);
  ASSERT_TRUE(store(a, "A1", "x"));
  ASSERT_TRUE(store(a, "A3", tulk_test::pattern_bytes(2 * D + 5, 3)));  // several chunks
  ASSERT_TRUE(store(a, "B10", ""));
  // B1 must find B10 although no B1 exists. Searching from the key B1 ff would miss it, because ff
  // sorts after the character 0.
  const struct {
    const char* from;
    std::optional<std::string> found;
  } cases[] = {
      {"", "A1"}, {"A1", "A1"}, {"A2", "A3"}, {"A3", "A3"}, {"A4", "B10"}, {"B1", "B10"}, {"B11", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(a.first_stream_from(c.from), c.found) << c.from;
}

TEST_F(Archive, ExistingNameFailsAndKeepsTheOldStream) {
  // Two chunks long, so the comparison below also shows that the second chunk was left alone.
  const std::string old = tulk_test::pattern_bytes(D + 77, 8);
  archive a(file.c_str(), false);
  ASSERT_TRUE(store(a, "x", old));
  // A short stream fails at flush, a long one at its first full chunk.
  for (std::size_t n : {std::size_t{10}, D, 3 * D}) {
    const std::string msg = message_of([&] { store(a, "x", tulk_test::pattern_bytes(n, 9)); });
    EXPECT_EQ(msg.rfind("error cursor_put: -30799", 0), 0u) << msg;
    EXPECT_EQ(read_stream(a, "x"), old);
  }
}

TEST_F(Archive, UnflushedWriterLeavesNoTrace) {
  {
    archive a(file.c_str(), false);
    ASSERT_TRUE(store(a, "keep", "k"));
    {
      // Destroyed without a flush. At three chunks it has already put data into its transaction,
      // and all of that must be undone.
      archive::writer w(a, "drop");
      w.write(tulk_test::pattern_bytes(3 * D, 10));
    }
    EXPECT_EQ(a.reader_streambuf("drop"), nullptr);
    // The name is free again.
    {
      archive::writer w(a, "drop2");
      w.write("abc");
    }
    ASSERT_TRUE(store(a, "drop2", "again"));
    EXPECT_EQ(read_stream(a, "drop2"), "again");
  }
  // Looks at the raw keys, since a leftover chunk without a first chunk would not show up through
  // the readers.
  const auto kv = dump(file);
  EXPECT_EQ(kv.size(), 2u);
  EXPECT_TRUE(kv.count(hex(chunk_key("keep", 0))));
  EXPECT_TRUE(kv.count(hex(chunk_key("drop2", 0))));
}

TEST_F(Archive, AKeptWriterStoresTransactionAfterTransaction) {
  archive a(file.c_str(), false);
  const std::string big = tulk_test::pattern_bytes(3 * D + 5, 11);
  archive::writer w(a, "one");
  w.write(big);
  ASSERT_TRUE(w.flush());
  EXPECT_FALSE(w.active());
  // The writer object is reused: restart begins a new transaction after a flush, and below after
  // an abort.
  w.restart("two");
  EXPECT_TRUE(w.active());
  w.write("abc");
  ASSERT_TRUE(w.flush());
  w.restart("dropped");
  w.write(big);
  w.abort();
  EXPECT_FALSE(w.active());
  w.restart("three");
  w.write("x");
  // Ends three and opens four inside the same transaction, so one flush commits both. Nothing is
  // written to four, yet it must exist as an empty stream.
  w.next_stream("four");
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(read_stream(a, "one"), big);
  EXPECT_EQ(read_stream(a, "two"), "abc");
  EXPECT_EQ(a.reader_streambuf("dropped"), nullptr);
  EXPECT_EQ(read_stream(a, "three"), "x");
  EXPECT_EQ(read_stream(a, "four"), "");
}

TEST_F(Archive, NamesLongerThanTheKeyLimitAreRefused) {
  // Tests the limit from both sides: exactly MAX_NAME bytes are accepted and one more is refused,
  // for writing and reading alike.
  const std::string longest(archive::MAX_NAME, 'n');
  const std::string too_long(archive::MAX_NAME + 1, 'n');
  archive a(file.c_str(), false);
  ASSERT_TRUE(store(a, longest, "fits"));
  EXPECT_EQ(read_stream(a, longest), "fits");
  EXPECT_NE(message_of([&] { archive::writer w(a, too_long); }).find("name too long"), std::string::npos);
  EXPECT_NE(message_of([&] { a.reader_streambuf(too_long); }).find("name too long"), std::string::npos);
  // Nothing was written and the longest name is not taken for the longer one.
  EXPECT_EQ(read_stream(a, longest), "fits");
}

TEST_F(Archive, OpenFailuresAndReadOnlyStores) {
  const auto missing = dir / "no-such-dir" / "x.repo";
  EXPECT_EQ(message_of([&] { archive a(missing.c_str(), false); }), "error env_open: 2 (No such file or directory)");
  // Read-only opening does not create the file. This must come before the store below, which does.
  EXPECT_EQ(message_of([&] { archive a(file.c_str(), true); }), "error env_open: 2 (No such file or directory)");
  { ASSERT_TRUE(store(archive(file.c_str(), false), "s", "data")); }
  archive ro(file.c_str(), true);
  EXPECT_EQ(read_stream(ro, "s"), "data");
  // The failure comes from constructing the writer, because that is where the write transaction
  // begins.
  EXPECT_EQ(message_of([&] { archive::writer w(ro, "t"); }), "error txn_begin: 13 (Permission denied)");
}

// A damaged file is refused when it is opened, with a message that says
// so: reading past the end of a cut file would stop the process.
TEST_F(Archive, CutOrForeignFilesAreRefusedAtOpening) {
  {
    archive a(file.c_str(), false);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(store(a, "s" + std::to_string(i), std::string(3000, 'a' + i % 26)));
  }
  const std::string whole = tulk_test::read_file(file);
  ASSERT_GT(whole.size(), 16384u);
  // The first cut keeps 8192 bytes of meta pages and 100 more, hence the 8292 in its message. The
  // meta pages survive there and in the half file, so the size shows the loss. A file of 1000
  // bytes or of plain text fails earlier, in LMDB's own check.
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"cut after the meta pages", whole.substr(0, 8192 + 100), "damaged archive: the file is cut (8292 bytes"},
      {"half", whole.substr(0, whole.size() / 2 + 1), "damaged archive: the file is cut ("},
      {"in the first page", whole.substr(0, 1000), "error env_open: -30793 (damaged archive: MDB_INVALID"},
      {"no archive", std::string(20000, 'x'), "error env_open: -30793 (damaged archive: MDB_INVALID"},
  };
  for (const auto& c : cases) {
    tulk_test::write_file(file, c.bytes);
    for (const bool read_only : {false, true}) {
      const std::string msg = message_of([&] { archive a(file.c_str(), read_only); });
      EXPECT_EQ(msg.rfind(c.message, 0), 0u) << c.what << ": " << msg;
    }
    // A refused file must stay byte for byte as it was, even when it was opened for writing.
    EXPECT_EQ(tulk_test::read_file(file), c.bytes) << c.what << ": the file was written";
  }
}

TEST_F(Archive, AFileCutShortOfItsLastPageIsRefused) {
  {
    archive a(file.c_str(), false);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store(a, "s" + std::to_string(i), std::string(20000, 'x')));
  }
  const auto size = std::filesystem::file_size(file);
  // Each cut, read-only or not, would fault when the lost pages are read.
  for (const auto cut : {size / 2, size - 4096, std::uintmax_t{8192}}) {
    // Each cut works on its own copy, so the original stays whole for the check at the end.
    const auto copy = dir / ("cut" + std::to_string(cut) + ".repo");
    std::filesystem::copy_file(file, copy);
    std::filesystem::resize_file(copy, cut);
    for (const bool read_only : {true, false})
      EXPECT_EQ(message_of([&] { archive a(copy.c_str(), read_only); }).rfind("damaged archive: the file is cut (", 0), 0u)
          << cut << (read_only ? " read-only" : "");
  }
  // The uncut file must still open, which guards against a size check that is too strict.
  archive whole(file.c_str(), true);
  EXPECT_EQ(read_stream(whole, "s19"), std::string(20000, 'x'));
}

TEST_F(Archive, BufferedModesSetAndClearTheSyncFlags) {
  archive a(file.c_str(), false);
  const unsigned both = MDB_NOSYNC | MDB_NOMETASYNC;
  struct Case {
    unsigned mode, flags;
  };
  // Mode 1 skips only the sync of the meta page, while 2 and above skip both. Mode 0 sets neither
  // flag, so it behaves like ordinary writing.
  for (Case c : {Case{1, MDB_NOMETASYNC}, Case{2, both}, Case{7, both}, Case{0, 0}}) {
    a.begin_buffered(c.mode);
    EXPECT_EQ(a.env_flags() & both, c.flags) << c.mode;
    ASSERT_TRUE(store(a, "m" + std::to_string(c.mode), "x"));
    EXPECT_TRUE(a.end_buffered());
    // Each round must end with both flags cleared, or a mode would leak into the next case.
    EXPECT_EQ(a.env_flags() & both, 0u);
  }
}

TEST_F(Archive, ReadersKeepTheirSnapshotAndMoveBetweenThreads) {
  const std::string data = tulk_test::pattern_bytes(2 * D + 300, 12);
  archive a(file.c_str(), false);
  ASSERT_TRUE(store(a, "a", data));
  auto sb = a.reader_streambuf("a");
  // Its view is fixed at construction, before b is stored. The later exists call must therefore
  // say no, although a new reader finds the stream.
  archive::reader before(a, "b");
  std::string head(1000, '\0');
  ASSERT_EQ(sb->sgetn(head.data(), 1000), 1000);
  ASSERT_TRUE(store(a, "b", "new"));
  EXPECT_FALSE(before.exists());
  EXPECT_EQ(read_stream(a, "b"), "new");
  std::string rest;
  // By default LMDB ties a read transaction to the thread that began it, so a reader that moves to
  // another thread halfway needs special care in the archive.
  std::thread([&] { rest = tulk_test::read_mixed(*sb, 3); }).join();
  EXPECT_EQ(head + rest, data);
}

TEST_F(Archive, WritersOnManyThreadsTakeTurns) {
  constexpr int threads = 4, per_thread = 25;
  archive a(file.c_str(), false);
  // Sized before the threads start. Each thread writes only its own slice, 25 entries from t * 25,
  // so no lock is needed.
  std::vector<std::size_t> sizes(threads * per_thread);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&a, &sizes, t] {
      std::mt19937_64 rng(t);
      for (int i = t * per_thread; i < (t + 1) * per_thread; ++i) {
        sizes[i] = rng() % (2 * D);
        // The threads share one archive, and LMDB admits one write transaction at a time, so
        // constructing a writer has to wait for its turn.
        if (!store(a, std::to_string(i), tulk_test::pattern_bytes(sizes[i], i), rng))
          throw std::runtime_error("flush failed");
      }
    });
  // All threads must be done before sizes is read again below.
  for (auto& th : pool) th.join();
  for (int i = 0; i < threads * per_thread; ++i)
    EXPECT_EQ(read_stream(a, std::to_string(i)), tulk_test::pattern_bytes(sizes[i], i)) << i;
}

TEST_F(Archive, DamagedChunksFailThatStreamAlone) {
  const std::string data = tulk_test::pattern_bytes(2 * D + 500, 13);
  struct Case {
    const char* what;
    std::function<void(RawStore&)> damage;
    const char* message;
  };
  // Each case breaks one chunk of a three-chunk stream, at offset 0, D (65519) or 2 * D (131038),
  // and the message must name that offset. A flag ff needs exactly D bytes behind it, so a
  // 100-byte value is refused. The oversized value is the flag and D + 1 bytes, one too many for a
  // last chunk.
  const Case cases[] = {
      {"bad flag on chunk 0",
       [](RawStore& s) {
         std::string v = s.get(chunk_key("s", 0));
         v[0] = '\x01';
         s.put(chunk_key("s", 0), v);
       },
       "corrupt archive chunk: bad flag byte at offset 0"},
      {"empty value for chunk 0", [](RawStore& s) { s.put(chunk_key("s", 0), ""); },
       "corrupt archive chunk: empty chunk at offset 0"},
      {"bad flag on a middle chunk",
       [](RawStore& s) {
         std::string v = s.get(chunk_key("s", D));
         v[0] = '\x7f';
         s.put(chunk_key("s", D), v);
       },
       "corrupt archive chunk: bad flag byte at offset 65519"},
      {"empty middle chunk", [](RawStore& s) { s.put(chunk_key("s", D), "\xff"); },
       "corrupt archive chunk: empty chunk at offset 65519"},
      {"short full chunk", [](RawStore& s) { s.put(chunk_key("s", D), std::string(100, '\xff')); },
       "corrupt archive chunk: full chunk of the wrong size at offset 65519"},
      {"oversized last chunk", [](RawStore& s) { s.put(chunk_key("s", 2 * D), std::string(D + 2, '\0')); },
       "corrupt archive chunk: oversized chunk at offset 131038"},
      {"missing middle chunk", [](RawStore& s) { s.del(chunk_key("s", D)); },
       "error cursor_get: -30798 (archive chunk missing at offset 65519"},
      {"missing last chunk", [](RawStore& s) { s.del(chunk_key("s", 2 * D)); },
       "error cursor_get: -30798 (archive chunk missing at offset 131038"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty store; the names s and t would otherwise be refused as
    // existing.
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-lock");
    {
      archive a(file.c_str(), false);
      ASSERT_TRUE(store(a, "s", data));
      ASSERT_TRUE(store(a, "t", data));
    }
    {
      RawStore raw(file);
      c.damage(raw);
    }
    archive a(file.c_str(), false);
    // More failed reads than LMDB has reader slots: none may keep one.
    for (int round = 0; round < 200; ++round) {
      const std::string msg = message_of([&] { read_stream(a, "s"); });
      ASSERT_EQ(msg.rfind(c.message, 0), 0u) << msg;
    }
    // The undamaged stream in the same file must still read in full, and the store must accept new
    // ones.
    EXPECT_EQ(read_stream(a, "t"), data);
    EXPECT_TRUE(store(a, "u", "still writable"));
  }
}

TEST_F(Archive, FullMapIsAClearErrorAndKeepsEarlierData) {
  const std::string small = tulk_test::pattern_bytes(1000, 14);
  const std::string big = tulk_test::pattern_bytes(4 << 20, 15);
  {
    // The map is limited to 1 MiB, so the 4 MiB stream cannot fit while the 1000-byte ones do.
    archive a(file.c_str(), false, 1 << 20);
    ASSERT_TRUE(store(a, "small", small));
    const std::string msg = message_of([&] { store(a, "big", big); });
    EXPECT_EQ(msg.rfind("error cursor_put: -30792 (the archive is full", 0), 0u) << msg;
    EXPECT_EQ(a.reader_streambuf("big"), nullptr);
    EXPECT_EQ(read_stream(a, "small"), small);
    // This works only if the failed write gave up its transaction and the pages it had taken.
    ASSERT_TRUE(store(a, "small2", small));
  }
  // The same file opened with the usual map takes the large stream.
  archive a(file.c_str(), false);
  ASSERT_TRUE(store(a, "big", big));
  EXPECT_EQ(read_stream(a, "big"), big);
  EXPECT_EQ(read_stream(a, "small"), small);
  EXPECT_EQ(read_stream(a, "small2"), small);
}

TEST_F(Archive, DefaultMapIsLargeAndSparse) {
  // The map reserves address space, at least 256 GiB here, and not disk. The file grows with what
  // is stored, so one tiny stream must leave it below 1 MiB.
  static_assert(archive::DEFAULT_MAP_SIZE >= (std::uint64_t{256} << 30));
  { ASSERT_TRUE(store(archive(file.c_str(), false), "s", "x")); }
  EXPECT_LT(std::filesystem::file_size(file), std::uintmax_t{1} << 20);
}

// GoogleTest runs suites whose names end in DeathTest before the others, which is why this one
// does not use the Archive fixture.
TEST(ArchiveDeathTest, WriterMisuseStops) {
  tulk_test::TempDir dir;
  archive a((dir / "test.repo").c_str(), false);
  archive::writer w(a, "s");
  // The statement runs in a child process, so the writer here is untouched. The plus sign is
  // escaped because the message is matched as a regular expression.
  EXPECT_DEATH(w.commit(archive::CHUNK_SIZE + archive::CHUNK_ROOM), "CHUNK_SIZE \\+ CHUNK_ROOM");
}

}  // namespace
