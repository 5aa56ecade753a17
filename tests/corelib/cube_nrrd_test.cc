// NRRD: the writer's exact header, round trips of every voxel type raw and
// gzip, the reader's header refusals, and files checked with and made by
// teem's unu.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "corelib/cube-loader.hh"
#include "corelib/cube.hh"
#include "cube-testing.hh"
#include "testutil/locale-guard.hh"
#include "testutil/run-child.hh"
#include "testutil/temp-dir.hh"

namespace {

using namespace cube_testing;
using tulk::cube_type;

// Both the round trips and the unu checks run over this list, so a new voxel type has to be added
// here to be covered. The value unknown is left out because the writer refuses it.
const std::vector<cube_type> kAllTypes = {cube_type::u8,  cube_type::u16, cube_type::u32, cube_type::u64,
                                          cube_type::i8,  cube_type::i16, cube_type::i32, cube_type::i64,
                                          cube_type::f32, cube_type::f64};

// The first empty line ends the header and belongs to it. Later newline pairs inside the voxels do
// not matter, since find stops at the first. The file must have LF line ends for this split to
// work.
std::string header_of(const std::string& file) { return file.substr(0, file.find("\n\n") + 2); }
std::string data_of(const std::string& file) { return file.substr(file.find("\n\n") + 2); }

std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper and nothing else.
  if (inflateInit2(&z, 16 + 15) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  // inflate returns Z_OK while it makes progress. The end of the stream, damaged data or input
  // that runs out gives another code, so a truncated body ends the loop too.
  do {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  // Bytes left over after the end of the stream would mean a second member or trailing data, and
  // both count as failure. The state is released before the throw.
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) throw std::runtime_error("not one complete gzip stream");
  return out;
}

TEST(NrrdOutput, HeaderIsExact) {
  volume v = random_volume(cube_type::u8, {2, 3, 1});
  const std::string file = nrrd_bytes(v, false);
  // The whole text is compared, so order and spelling of the fields are fixed. The endian line is
  // written even for one-byte voxels.
  EXPECT_EQ(header_of(file),
            "NRRD0004\n"
            "# Created by Tulk 1.1.0.11\n"
            "type: uint8\n"
            "encoding: raw\n"
            "dimension: 3\n"
            "sizes: 2 3 1\n"
            "space: right-anterior-superior\n"
            "space directions: (1,0,0) (0,1,0) (0,0,1)\n"
            "endian: little\n"
            "\n");
  EXPECT_EQ(data_of(file), v.bytes);
}

TEST(NrrdOutput, CallerCommentsDirectionsAndPaddedRows) {
  volume v = random_volume(cube_type::u8, {5, 2, 2});
  tulk::cube c = to_cube(v);
  // Rows of five one-byte voxels are padded to 8 bytes in the cube. This is checked first because
  // the test is pointless without padding.
  ASSERT_EQ(c.ystride(), 8u);
  std::ostringstream os;
  os.imbue(std::locale::classic());
  tulk::nrrd_output out(os, false);
  // Text sent to the stream between construction and finish_impl ends up after the magic line and
  // before the creator comment. The constructor must therefore write the magic at once.
  os << "# convert temp file\n";
  const std::array<double, 9> dir{0.5, 0, 0, 0, 1.25, 0, 0.1, 0, -3};
  const std::array<double, 3> origin{7, 8, 9};
  out.finish_impl(c.data(), c.type(), c.sizes(), c.ystride(), c.zstride(), &origin, &dir);
  const std::string file = os.str();
  EXPECT_TRUE(file.starts_with("NRRD0004\n# convert temp file\n# Created by Tulk 1.1.0.11\ntype: uint8\n"));
  EXPECT_NE(file.find("\nspace directions: (0.5,0,0) (0,1.25,0) (0.1,0,-3)\n"), std::string::npos);
  // An origin was passed in, yet the header must not mention it.
  EXPECT_EQ(file.find("origin"), std::string::npos);
  EXPECT_EQ(data_of(file), v.bytes);  // 5 bytes a row, not 8
}

// The value unknown is a logic_error and an unsupported type a runtime_error. Neither derives from
// the other, so throwing the wrong kind fails the test.
TEST(NrrdOutput, BadTypesAfterTheComment) {
  std::ostringstream os;
  tulk::nrrd_output out(os, false);
  char voxel[8] = {};
  try {
    out.finish_impl(voxel, cube_type::unknown, {1, 1, 1}, 8, 8, nullptr, nullptr);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Unknown cube type.");
  }
  // The type is refused after the magic and the creator line are out, so a failed call leaves a
  // partial header in the stream.
  EXPECT_EQ(os.str(), "NRRD0004\n# Created by Tulk 1.1.0.11\n");
  try {
    out.finish_impl(voxel, static_cast<cube_type>(19), {1, 1, 1}, 8, 8, nullptr, nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cube type not supported");
  }
}

// Takes the first `room` bytes, then fails every write.
class limited_buf : public std::streambuf {
 public:
  explicit limited_buf(std::size_t room) : _room(room) {}

 protected:
  // A short count makes the ostream set its badbit. With 20 bytes of room, a write of 50 takes 20,
  // returns 20 and leaves no room for the next.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    std::streamsize k = std::min<std::streamsize>(n, static_cast<std::streamsize>(_room));
    _room -= static_cast<std::size_t>(k);
    return k;
  }
  // The buffer has no put area, so single characters arrive here one by one and have to use up the
  // same room as block writes.
  int_type overflow(int_type c) override {
    if (_room == 0) return traits_type::eof();
    _room--;
    return traits_type::not_eof(c);
  }

 private:
  std::size_t _room;
};

TEST(NrrdOutput, FailingStreams) {
  const volume v = random_volume(cube_type::u16, {64, 64, 4});
  const tulk::cube c = to_cube(v);
  // 20 bytes run out inside the header. 300 bytes are enough for the header but not for the body
  // of 64 * 64 * 4 * 2 = 32768 bytes, and random voxels do not compress enough to let the gzip
  // body fit.
  for (bool gzip : {false, true})
    for (auto [room, message] : {std::pair{std::size_t{20}, "Failed to write header."}, {300, "Failed to write body."}}) {
      SCOPED_TRACE(testing::Message() << gzip << " " << room);
      limited_buf buf(room);
      std::ostream os(&buf);
      tulk::nrrd_output out(os, gzip);
      try {
        out.finish(c);
        FAIL();
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
      }
    }
}

TEST(NrrdOutput, GzipBodyIsOneCompleteStream) {
  volume v = random_volume(cube_type::u16, {33, 17, 5});
  const std::string file = nrrd_bytes(v, true);
  EXPECT_NE(header_of(file).find("\nencoding: gzip\n"), std::string::npos);
  const std::string body = data_of(file);
  // The fixed part of a gzip header is ten bytes. The last two, extra flags and operating system,
  // are left out of the comparison below.
  ASSERT_GE(body.size(), 10u);
  // Deflate, no name or comment, modification time 0.
  EXPECT_EQ(body.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(gunzip(body), v.bytes);
}

TEST(NrrdOutput, SaveReplacesTheFile) {
  tulk_test::TempDir tmp;
  const std::string path = (tmp / "v.nrrd").string();
  volume v = random_volume(cube_type::i16, {4, 3, 2});
  // The old content makes the save replace an existing file and not merely create one.
  tulk_test::write_file(path, "old");
  tulk::nrrd_output::save_impl(path, v.bytes.data(), v.type, v.sizes);
  EXPECT_EQ(load_file_bytes(path, tulk_test::read_file(path)), v);

  // A failure leaves the file as it was and no temporary behind.
  EXPECT_THROW(tulk::nrrd_output::save_impl(path, v.bytes.data(), static_cast<cube_type>(19), v.sizes),
               std::runtime_error);
  EXPECT_EQ(load_file_bytes(path, tulk_test::read_file(path)), v);
  // One entry in the directory means that v.nrrd is alone there, with no leftover from the failed
  // save.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  try {
    // A missing parent directory fails at the opening of the file, which has its own message.
    tulk::nrrd_output::save_impl((tmp / "no/such/dir.nrrd").string(), v.bytes.data(), v.type, v.sizes);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to open file for write");
  }
}

TEST(NrrdRoundTrip, EveryTypeRawAndGzip) {
  for (cube_type t : kAllTypes)
    for (bool gzip : {false, true}) {
      SCOPED_TRACE(testing::Message() << tulk::cube_type_nrrd_name(t) << (gzip ? " gzip" : " raw"));
      // The three sizes differ from one another, so exchanged axes would show. The seed changes
      // with the type.
      volume v = random_volume(t, {7, 5, 3}, static_cast<std::uint64_t>(t));
      EXPECT_EQ(load_file_bytes("x.nrrd", nrrd_bytes(v, gzip)), v);
    }
}

// The header errors, as std::system_error EINVAL with these texts.
TEST(NrrdLoader, HeaderRefusals) {
  struct row {
    const char* name;
    std::string header;
    const char* message;
  };
  // The sizes rows start from this text, since sizes can be judged only after the dimension is
  // known; given first, they are "wrong sizes".
  const std::string ok = "type: uint8\ndimension: 3\n";
  const std::vector<row> cases = {
      {"empty file", "", "no header"},
      {"another magic", "\x89PNG\r\n\x1a\n", "wrong header"},
      {"ends inside the header", "NRRD0004\ntype: uint8\n", "no data"},
      {"magic only", "NRRD0004", "no data"},
      {"no type", "NRRD0004\ndimension: 3\nsizes: 1 1 1\n\n", "no type"},
      {"no sizes", "NRRD0004\n" + ok + "\n", "no sizes"},
      {"no dimension", "NRRD0004\ntype: uint8\n\n", "no dimension"},
      {"no dimension before no type", "NRRD0004\n\n", "no dimension"},
      {"type block", "NRRD0004\ntype: block\n", "wrong type"},
      {"type of another case", "NRRD0004\ntype: Float\n", "wrong type"},
      {"encoding gz", "NRRD0004\nencoding: gz\n", "wrong encoding"},
      {"encoding ascii", "NRRD0004\nencoding: ascii\n", "wrong encoding"},
      {"dimension 4", "NRRD0004\ndimension: 4\n", "wrong dimension"},
      {"dimension 0", "NRRD0004\ndimension: 0\n", "wrong dimension"},
      {"dimension with text", "NRRD0004\ndimension: 3d\n", "wrong dimension"},
      {"sizes before dimension", "NRRD0004\nsizes: 1 1 1\ndimension: 3\n", "wrong sizes"},
      {"too few sizes", "NRRD0004\n" + ok + "sizes: 7 5\n", "wrong sizes"},
      {"too many sizes", "NRRD0004\n" + ok + "sizes: 7 5 1 1\n", "wrong sizes"},
      {"negative size", "NRRD0004\n" + ok + "sizes: 7 -5 1\n", "wrong sizes"},
      {"size of 2^31", "NRRD0004\n" + ok + "sizes: 2147483648 1 1\n", "wrong sizes"},
      {"size with text", "NRRD0004\n" + ok + "sizes: 7 5x 1\n", "wrong sizes"},
      {"volume above 2^36 bytes", "NRRD0004\ntype: uint16\ndimension: 3\nsizes: 65536 65536 9\n\n", "image too large"},
      {"endian of another kind", "NRRD0004\nendian: middle\n", "wrong endian"},
  };
  // A bad value is refused at its own line: "encoding: gz" is reported although type and dimension
  // are absent too. Missing fields are noticed at the empty line, dimension before type. The size
  // limit is exceeded by 65536 * 65536 * 9 * 2 = 77309411328 bytes, where a depth of 8 would give
  // exactly 2^36.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sb = mem_stream(c.header);
    try {
      tulk::make_cube_loader_nrrd(*sb);
      // ADD_FAILURE does not return, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(std::errc::invalid_argument));
      // system_error appends the description of its code to the text, so the beginning is compared
      // and not the whole.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

TEST(NrrdLoader, AcceptedHeaders) {
  struct row {
    const char* name;
    std::string header;
    cube_type type;
    std::array<std::int32_t, 3> sizes;
  };
  // Missing axes count as 1, so "sizes: 7 5" gives 7, 5, 1. Runs of blanks are accepted within a
  // type name and between sizes, a repeated field replaces the earlier one, and a size of 0 is
  // valid.
  const std::vector<row> cases = {
      {"later version, spaced type", "NRRD0005\ntype:   unsigned   short \ndimension: 3\nsizes: 1 1 1\n", cube_type::u16,
       {1, 1, 1}},
      {"two dimensions", "NRRD0004\ntype: float\ndimension: 2\nsizes: 7 5\n", cube_type::f32, {7, 5, 1}},
      {"blanks and tabs", "NRRD0004\ntype: int8\ndimension: 003\nsizes:  7 \t 5  1\n", cube_type::i8, {7, 5, 1}},
      {"the later type wins", "NRRD0004\ntype: int\ntype: long long int\ndimension: 1\nsizes: 4\n", cube_type::i64,
       {4, 1, 1}},
      {"other fields and comments",
       "NRRD0004\n# type: garbage\ncontent: x\nspacings: 1 1 1\nkinds: domain domain domain\nkey:=value\n"
       "type: uchar\ndimension: 3\nsizes: 0 2 2\n",
       cube_type::u8, {0, 2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The added newline makes the empty line that ends a header; the rows leave it out.
    auto sb = mem_stream(c.header + "\n");
    auto loader = tulk::make_cube_loader_nrrd(*sb);
    ASSERT_TRUE(loader->valid());
    EXPECT_EQ(loader->type(), c.type);
    EXPECT_EQ(loader->sizes(), c.sizes);
  }
}

TEST(NrrdLoader, HeaderWithCrLf) {
  const std::string head = "NRRD0004\r\ntype: uint8\r\ndimension: 1\r\nsizes: 3\r\n\r\n";
  // The data itself starts with two newlines. A reader that skipped further empty lines after the
  // header would lose voxels here.
  EXPECT_EQ(load_file_bytes("w.nrrd", head + "\n\nx").bytes, "\n\nx");
}

TEST(NrrdLoader, BigEndianData) {
  const std::string head = "NRRD0004\ntype: uint16\ndimension: 1\nsizes: 2\nendian: big\n\n";
  volume v = load_file_bytes("b.nrrd", head + bytes({0x01, 0x02, 0xa0, 0x0b}));
  // The bytes 01 02 mean 0x0102 in big-endian order and must be swapped on loading, so memory
  // holds 02 01.
  EXPECT_EQ(v.bytes, le16({0x0102, 0xa00b}));
}

TEST(NrrdLoader, ShortAndDamagedData) {
  const std::string head = "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 4 3 2\n";
  // Gives the code that load throws, or an empty code when it succeeds. The header is parsed
  // outside the try, so a header error is not mistaken for a data error.
  auto stream_error_of = [](const std::string& file) {
    auto sb = mem_stream(file);
    auto loader = tulk::make_cube_loader_nrrd(*sb);
    std::vector<char> buf(64);
    try {
      // The volume is 4 x 3 x 2 one-byte voxels: 4 bytes a row and 12 a slice, 24 in total, well
      // within the buffer.
      loader->load(buf.data(), 4, 12);
    } catch (const std::system_error& e) {
      return e.code();
    }
    return std::error_code();
  };
  const auto stream = std::make_error_code(std::io_errc::stream);
  // 23 bytes is one less than the volume needs.
  EXPECT_EQ(stream_error_of(head + "\n" + std::string(23, 'v')), stream);
  const std::string gz = data_of(nrrd_bytes(random_volume(cube_type::u8, {4, 3, 2}), true));
  EXPECT_EQ(stream_error_of(head + "encoding: gzip\n\n" + gz.substr(0, gz.size() / 2)), stream);
  std::string bad_crc = gz;
  // A gzip stream ends with a 4-byte CRC and a 4-byte length, so the sixth byte from the end lies
  // in the CRC. The voxels still inflate correctly, and the checksum alone gives the damage away.
  bad_crc[bad_crc.size() - 6] ^= 1;
  EXPECT_EQ(stream_error_of(head + "encoding: gzip\n\n" + bad_crc), stream);
  // The undamaged stream loads through the same helper, which shows that the errors above come
  // from the damage.
  EXPECT_EQ(stream_error_of(head + "encoding: gzip\n\n" + gz), std::error_code());
}

TEST(NrrdLoader, NoVoxelsLoadAtOnce) {
  // The width of 0 makes the volume empty while both other sizes are at the 32-bit maximum. Such a
  // header passes the size limit, so loops over rows must be skipped by other means.
  auto sb = mem_stream("NRRD0004\ntype: uint8\ndimension: 3\nsizes: 0 2147483647 2147483647\n\n");
  auto loader = tulk::make_cube_loader_nrrd(*sb);
  char nothing = 0;
  loader->load(&nothing, 0, 0);  // not after 2^62 empty rows
  std::ostringstream os;
  // The writer faces the same case, and it has to write the sizes unchanged.
  tulk::nrrd_output(os, true).finish_impl(&nothing, cube_type::u8, {0, 0x7fffffff, 0x7fffffff}, 0, 0, nullptr, nullptr);
  EXPECT_NE(os.str().find("sizes: 0 2147483647 2147483647\n"), std::string::npos);
}

TEST(NrrdLoader, LoadsOnce) {
  const std::string file = nrrd_bytes(random_volume(cube_type::u8, {1, 1, 1}), false);
  auto sb = mem_stream(file);
  auto loader = tulk::make_cube_loader("one.nrrd", *sb);
  char buf[8];
  loader->load(buf, 8, 8);
  // Loading uses the loader up. After that valid is false, and a second load or even a question
  // about the type must end the process.
  EXPECT_FALSE(loader->valid());
  // The death checks match the text of a failed assertion on stderr, so they depend on assertions
  // being compiled in.
  EXPECT_DEATH(loader->load(buf, 8, 8), "cube-loader.hh.*_valid");
  EXPECT_DEATH(loader->type(), "_valid");
}

TEST(CubeLoaderFactory, Endings) {
  using tulk::cube_format;
  struct row {
    const char* name;
    cube_format format;
  };
  // The ending counts in any case of letters, and a dot in a directory name does not disturb it. A
  // name that consists of the ending alone has no format, nor has one without the dot, and for
  // "a.nrrd.gz" the last ending decides.
  const std::vector<row> cases = {
      {"a.nrrd", cube_format::nrrd},   {"A.NRRD", cube_format::nrrd},     {"x.TiF", cube_format::tiff},
      {"x.tiff", cube_format::tiff},   {"b.V3DPBD", cube_format::v3dpbd}, {"b.v3draw", cube_format::v3draw},
      {"c.webm", cube_format::webm},   {"d.HEVC", cube_format::hevc},     {"dir.x/z.nrrd", cube_format::nrrd},
      {".nrrd", cube_format::none},    {".tif", cube_format::none},       {".webm", cube_format::none},
      {".v3dpbd", cube_format::none},  {"image.png", cube_format::none},  {"a.nrrd.gz", cube_format::none},
      {"a.nrr", cube_format::none},    {"", cube_format::none},           {"anrrd", cube_format::none},
  };
  for (const auto& c : cases) EXPECT_EQ(tulk::cube_format_of_name(c.name), c.format) << c.name;

  // The formats of this library hand out their loaders; other names none,
  // without reading the stream.
  const std::string nrrd = nrrd_bytes(volume{cube_type::u8, {1, 1, 1}, "v"}, false);
  const std::string v3d = v3d_header(false, 1, {1, 1, 1}) + "v";
  const std::string pbd = v3d_header(true, 1, {1, 1, 1}) + bytes({0, 'v'});
  for (auto [name, file] : {std::pair{"A.NRRD", nrrd}, {"b.V3DRAW", v3d}, {"b.v3dPbd", pbd}}) {
    // The loader reads from this stream, so the stream has to outlive it.
    auto sb = mem_stream(file);
    auto loader = tulk::make_cube_loader(name, *sb);
    ASSERT_TRUE(loader) << name;
    EXPECT_EQ(load(*loader).bytes, "v") << name;
  }
  // The stream is empty: for these names the factory must return nothing without expecting any
  // content.
  auto sb = mem_stream("");
  EXPECT_FALSE(tulk::make_cube_loader("image.png", *sb));
  EXPECT_FALSE(tulk::make_cube_loader(".nrrd", *sb));
}

// teem's unu, found on PATH.
class TeemUnu : public testing::Test {
 protected:
  // Tries the two directories in this order and gives an empty string when neither has the
  // program.
  static std::string unu() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"})
      if (std::filesystem::exists(std::string(dir) + "/teem-unu")) return std::string(dir) + "/teem-unu";
    return "";
  }
  void SetUp() override {
    _unu = unu();
    // A skip in SetUp also keeps the test body from running, so the tests can take _unu as set.
    if (_unu.empty()) GTEST_SKIP() << "teem-unu not installed (scripts/install-deps --test)";
  }
  // A non-zero exit is recorded with the tool's error text but does not stop the test, and later
  // checks still see the output.
  tulk_test::ChildResult run(const std::vector<std::string>& args) {
    auto r = tulk_test::run_child(_unu, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  std::string _unu;
  tulk_test::TempDir tmp;
};

// Every file we write is read by unu: head shows our type and sizes, and
// unu's raw copy holds our voxels.
TEST_F(TeemUnu, ReadsEveryFileWeWrite) {
  for (cube_type t : kAllTypes)
    for (bool gzip : {false, true}) {
      const std::string name = tulk::cube_type_nrrd_name(t);
      SCOPED_TRACE(name + (gzip ? " gzip" : " raw"));
      // Adding the gzip flag gives the raw and the gzip file different voxels, so a leftover copy
      // from the previous round cannot pass.
      volume v = random_volume(t, {9, 4, 3}, static_cast<std::uint64_t>(t) + gzip);
      const auto ours = tmp / (name + (gzip ? "-gz" : "-raw") + ".nrrd");
      tulk_test::write_file(ours, nrrd_bytes(v, gzip));
      auto head = run({"head", ours.string()});
      EXPECT_NE(head.out.find("type: " + name + "\n"), std::string::npos) << head.out;
      EXPECT_NE(head.out.find("sizes: 9 4 3\n"), std::string::npos) << head.out;
      const auto copy = tmp / "copy.nrrd";
      // The copy is asked for as raw and little-endian, so its data part can be compared with the
      // voxels byte for byte whatever encoding the source had.
      run({"save", "-f", "nrrd", "-e", "raw", "-en", "little", "-i", ours.string(), "-o", copy.string()});
      const std::string theirs = tulk_test::read_file(copy);
      EXPECT_EQ(data_of(theirs), v.bytes);
      // The copy also carries a header written by unu, which our reader has to understand.
      EXPECT_EQ(load_file_bytes("copy.nrrd", theirs), v);
    }
}

// Files unu writes (raw, gzip, big endian) load to the same voxels.
TEST_F(TeemUnu, FilesItWritesLoad) {
  // The second column holds the type names that unu takes on its command line.
  const std::vector<std::pair<cube_type, const char*>> types = {
      {cube_type::u8, "uchar"}, {cube_type::i16, "short"}, {cube_type::u16, "ushort"},
      {cube_type::i32, "int"},  {cube_type::u64, "ulonglong"}, {cube_type::f64, "double"}};
  for (const auto& [t, teem_type] : types) {
    volume v = random_volume(t, {6, 5, 4}, 99 + static_cast<std::uint64_t>(t));
    const auto raw = tmp / "data.raw";
    tulk_test::write_file(raw, v.bytes);
    const auto made = tmp / "made.nrrd";
    // unu make puts a header on the bare voxel bytes. They are declared little-endian, which must
    // match how v.bytes is laid out.
    run({"make", "-i", raw.string(), "-t", teem_type, "-s", "6", "5", "4", "-e", "raw", "-en", "little", "-o",
         made.string()});
    // All four variants are saved from the same made.nrrd, so an error in one conversion does not
    // carry into the next.
    for (auto [enc, endian] : {std::pair{"raw", "little"}, {"gzip", "little"}, {"raw", "big"}, {"gzip", "big"}}) {
      SCOPED_TRACE(testing::Message() << teem_type << " " << enc << " " << endian);
      const auto out = tmp / "out.nrrd";
      run({"save", "-f", "nrrd", "-e", enc, "-en", endian, "-i", made.string(), "-o", out.string()});
      EXPECT_EQ(load_file_bytes("out.nrrd", tulk_test::read_file(out)), v);
    }
  }
}

}  // namespace

namespace {

// Headers and catalogs read and write numbers in the C form under any
// locale, also on a stream imbued with a grouping locale.
TEST(CubeLocale, NumbersStayInTheCForm) {
  // The guard must exist before the streams below are built, because a stream copies the global
  // locale at construction.
  tulk_test::german_locale german;
  if (!german.ok()) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  // A width of 1000 is the smallest that digit grouping would change: in German form it would read
  // 1.000.
  volume v = random_volume(cube_type::u8, {1000, 2, 1});
  std::ostringstream os;  // takes the German global locale
  tulk::nrrd_output out(os, false);
  // 1250.5 needs both a decimal mark and, under grouping, a thousands mark, so either mistake
  // would show in the header.
  const std::array<double, 9> dir{0.5, 0, 0, 0, 1, 0, 0, 0, 1250.5};
  tulk::cube c = to_cube(v);
  out.finish_impl(c.data(), c.type(), c.sizes(), c.ystride(), c.zstride(), nullptr, &dir);
  EXPECT_NE(os.str().find("\nsizes: 1000 2 1\n"), std::string::npos);
  EXPECT_NE(os.str().find("(0.5,0,0) (0,1,0) (0,0,1250.5)"), std::string::npos);
  EXPECT_EQ(load_file_bytes("g.nrrd", os.str()), v);

  // The catalog stream takes the German locale as well. There the point separates thousands, so
  // 1.5 read through that locale would not give the number that is meant.
  std::istringstream in("[c]\nlocation=v.nrrd\nsize=1000 2 1\norigin=1.5 2 3\n");
  std::vector<tulk::cube_info> cubes;
  std::vector<tulk::mesh_info> meshes;
  tulk::parse_catalog(in, cubes, meshes, "");
  ASSERT_EQ(cubes.size(), 1u);
  EXPECT_EQ(cubes[0].xform.origin[0], 1.5);
  // The substituted index must stay free of separators, since 1.000.000 would name a different
  // location.
  EXPECT_EQ(tulk::pattern_subst("<u$x>", {1000000, 0, 0}), "1000000");
}

}  // namespace
