// fuzz_seeds DIR: the starting corpus of every fuzz target, one
// folder per target (DIR/<target>/), made from the test fixtures: the
// reference encoders (vpxenc, x265), libtiff, and the system's own writers.
#include <zlib.h>

#include <cstring>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/swc.hh"
#include "corelib/wire-format.hh"
#include "cube-testing.hh"
#include "cube_loader_fixtures.hh"
#include "testutil/gzip-bytes.hh"
#include "testutil/model-random.hh"
#include "testutil/reply-frames.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"

namespace {

namespace fs = std::filesystem;
namespace fx = cube_fixtures;

// Each object writes one target's folder, naming its files 0, 1, 2 and so on from its own counter.
// Two objects for the same target would therefore both start at 0 and use the same names. Nothing
// is removed first, so files from an earlier run with higher numbers stay in the folder.
class corpus {
 public:
  corpus(const fs::path& root, const std::string& target) : _dir(root / target) { fs::create_directories(_dir); }
  void add(const std::string& bytes) { tulk_test::write_file(_dir / std::to_string(_n++), bytes); }
  void add_file(const fs::path& p) { add(tulk_test::read_file(p)); }

 private:
  fs::path _dir;
  int _n = 0;
};

using tulk_test::gzip;

// Copies the volume voxel by voxel into a cube, because the cube lays out rows and slices by its
// own strides, and returns what the NRRD writer makes of it. Anything above 8 bits, such as the
// 12-bit volume, is stored as u16.
std::string nrrd(const fx::volume& v, bool gz) {
  tulk::cube c(v.bits > 8 ? tulk::cube_type::u16 : tulk::cube_type::u8, {v.w, v.h, v.d});
  for (unsigned z = 0; z < v.d; ++z)
    for (unsigned y = 0; y < v.h; ++y)
      for (unsigned x = 0; x < v.w; ++x) {
        char* p = c.data() + z * c.zstride() + y * c.ystride() + x * (v.bits > 8 ? 2 : 1);
        // The source is packed with x fastest. In a 7 x 5 x 3 volume, voxel (1, 2, 1) has index (1
        // * 5 + 2) * 7 + 1 = 50.
        if (v.bits > 8)
          std::memcpy(p, &v.v[(std::size_t{z} * v.h + y) * v.w + x], 2);
        else
          *p = static_cast<char>(v.at(x, y, z));
      }
  std::ostringstream os;
  tulk::nrrd_output out(os, gz);
  out.finish(c);
  return os.str();
}

// Encoders work on files, so each seed is made under tmp and its bytes are copied into the corpus
// at once. That is why h.raw, h.hevc and t.tif can be reused by the next round of their loops.
void cubes(const fs::path& root, const tulk_test::TempDir& tmp) {
  corpus webm(root, "cube_webm"), hevc(root, "cube_hevc"), tiff(root, "cube_tiff"), nrrd_c(root, "cube_nrrd");
  fx::vpxenc(tmp / "a.webm", fx::make_volume(32, 16, 3, 8));
  webm.add_file(tmp / "a.webm");
  fx::vpxenc(tmp / "b.webm", fx::make_volume(24, 16, 2, 12));
  // Changes b.webm in place, so it has to come after the encoding and before the file is added.
  fx::add_16to12_tag(tmp / "b.webm");
  webm.add_file(tmp / "b.webm");
  fx::vpxenc(tmp / "c.ivf", fx::make_volume(16, 16, 4, 8), true, true);
  webm.add(fx::mux_webm({"V_VP9", 16, 16, {fx::ivf_frames(tmp / "c.ivf")}, false}));

  for (unsigned bits : {8u, 12u}) {
    fx::write_luma(tmp / "h.raw", fx::make_volume(64, 64, 3, bits));
    const std::string b = std::to_string(bits);
    // The raw input carries no header, so the resolution, the luma-only i400 layout and the depth
    // given here must agree with the volume written just above.
    fx::run_ok("x265", {"--input", (tmp / "h.raw").string(), "--input-res", "64x64", "--fps", "25", "--input-csp",
                        "i400", "--input-depth", b, "--output-depth", b, "--lossless", "--bframes", "1",
                        "--no-progress", "--log-level", "error", "-o", (tmp / "h.hevc").string()});
    hevc.add_file(tmp / "h.hevc");
  }

  auto strips = fx::make_page(37, 23, 8);
  // 23 rows in strips of 5 make four full strips and a last one of 3 rows.
  strips.rows_per_strip = 5;
  auto tiles = fx::make_page(37, 23, 16);
  // A 37 x 23 page needs 3 x 2 tiles of 16, so those on the right and bottom edges are only partly
  // covered by the image.
  tiles.tile = 16;
  tiles.compression = 8;
  auto palette = fx::make_page(17, 11, 8);
  palette.photometric = 3;
  palette.red.assign(256, 0);
  // TIFF colour maps hold 16-bit values; i * 257 stretches 0..255 over the full range, as 255 *
  // 257 = 65535.
  for (unsigned i = 0; i < 256; ++i) palette.red[i] = static_cast<std::uint16_t>(i * 257);
  auto rgb = fx::make_page(9, 5, 8);
  rgb.spp = 3;
  rgb.photometric = 2;
  rgb.planar = 2;
  for (const auto& pages : std::vector<std::vector<fx::tiff_page>>{{strips, strips}, {tiles, tiles}, {palette}, {rgb}}) {
    fx::write_tiff(tmp / "t.tif", pages);
    tiff.add_file(tmp / "t.tif");
  }

  nrrd_c.add(nrrd(fx::make_volume(7, 5, 3, 8), false));
  nrrd_c.add(nrrd(fx::make_volume(7, 5, 3, 12), true));
  // The blank line ends the header. Sizes 2 x 2 x 1 of uint16 need 8 bytes, which the eight
  // characters after it supply.
  nrrd_c.add("NRRD0004\ntype: uint16\ndimension: 3\nsizes: 2 2 1\nendian: big\nencoding: raw\n\n01234567");

  using cube_testing::v3d_header;
  for (bool packed : {false, true}) {
    corpus v3d(root, packed ? "cube_v3dpbd" : "cube_v3draw");
    for (unsigned type : {1u, 2u}) {
      std::string body;
      if (packed)
        body = type == 1 ? cube_testing::bytes({3, 1, 2, 3, 4, 129, 9, 33, 0x01, 0, 10, 36, 0xE4})
                         : cube_testing::bytes({3, 1, 0, 2, 0, 3, 0, 4, 0, 129, 9, 0});
      else
        body = std::string(24 * type, '\x05');
      // The sizes 4 x 3 x 2 give 24 voxels, so the raw body is 24 bytes for type 1 and 48 for type
      // 2.
      v3d.add(v3d_header(packed, type, {4, 3, 2}) + body);
    }
  }
}

template <class T>
void add_records(corpus& c, tulk_test::model_random& r, char kind) {
  // The kind is put in front as one raw byte, not as a digit; kind 0 is a NUL, which std::string
  // keeps.
  for (int i = 0; i < 4; ++i) c.add(kind + tulk_test::encode(r.make<T>()));
}

void records(const fs::path& root) {
  corpus c(root, "records"), snap(root, "snapshot");
  tulk_test::model_random r(7);
  // The order of the target's list of records.
  add_records<tulk::commit_info>(c, r, 0);
  add_records<tulk::commit_history>(c, r, 1);
  add_records<tulk::model_state>(c, r, 2);
  add_records<tulk::delta<tulk::add_edge_>>(c, r, 3);
  add_records<tulk::delta<tulk::add_prop_>>(c, r, 4);
  add_records<tulk::delta<tulk::chg_prop_>>(c, r, 5);
  add_records<tulk::delta<tulk::add_patch_>>(c, r, 6);
  add_records<tulk::delta<tulk::del_patch_>>(c, r, 7);
  add_records<tulk::delta<tulk::proofread_>>(c, r, 8);
  add_records<tulk::delta<tulk::reset_proofread_0_>>(c, r, 9);
  add_records<tulk::delta<tulk::reset_proofread_>>(c, r, 10);
  // These have no kind byte in front, unlike the seeds in the records folder.
  for (int i = 0; i < 8; ++i) snap.add(tulk_test::encode(r.make<tulk::model_state>()));

  corpus stream(root, "commit_stream");
  for (std::uint64_t seed : {1, 2, 3}) {
    tulk_test::repo_generator gen(seed);
    const std::size_t n = 20 * seed;
    // The braces make a string of two characters, the count's low byte and a zero high byte;
    // parentheses would ask for n NULs. The commit_stream target reads them low byte first and
    // adds one, so 20 becomes an upto of 21. Counts above 255 would need the second byte too.
    std::string out{static_cast<char>(n), 0};
    for (std::size_t i = 0; i < n; ++i) {
      const auto commit = gen.next();
      std::stringbuf sb;
      commit.info.save(sb);
      out += sb.str() + commit.delta;
    }
    stream.add(out);
  }
}

void texts(const fs::path& root) {
  corpus swc(root, "swc"), gz(root, "gzip"), cat(root, "catalog"), show(root, "show_catalog"),
      conf(root, "config"), reply(root, "reply_line");
  {
    std::ostringstream os;
    tulk::swc_output out(os);
    out.header();
    out.node({1, 1, 0.5, 1, 2, 3, -1});
    out.node({2, 3, 1.25, -4, 2e3, 0.5, 1});
    out.node({7, 2, 1, 1, 1, 1, 2});
    out.misc_attr(2, tulk::misc_attr{0x00010003});
    out.annot(7, "root", "yes");
    out.annot(1, "note");
    out.loop(1, 7);
    swc.add(os.str());
    // Written by hand for layouts such as padded columns, tabs, a comment after a node and a CRLF
    // line end.
    swc.add("# aligned\n  1  1  0 0 0  1  -1  # soma\r\n2\t3\t1\t2\t3\t1\t1\n#Tulk!-1=00020000\n");
    gz.add(gzip(os.str()));
    corpus show_swc(root, "show_swc");
    show_swc.add('\0' + os.str());
    std::string changed = os.str();
    // Relies on the writer printing the second node's 1.25 as exactly that text. If it were not
    // found, replace would throw std::out_of_range and main would stop with status 1. The new text
    // is as long as the old, so both halves of the next seed have equal length.
    changed.replace(changed.find("1.25"), 4, "1.75");
    show_swc.add('\1' + os.str() + changed);
    corpus mesh(root, "show_mesh");
    // The four faces use the four OBJ index forms: v, v/vt, v//vn and v/vt/vn.
    mesh.add("# cube corner\nmtllib m.mtl\no c\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nvn 0 0 1\nvn 1 0 0\n"
             "vn 0 1 0\nvn 0 0 -1\ng s\ns 1\nusemtl x\nf 1 2 3\nf 1/1 2/2 4/4\nf 1//1 3//3 4//4\nf 2/1/2 3/2/3 4/3/4\n");
    // A long run of one letter gives a tiny member that inflates to 100000 bytes, and the bytes
    // after it give the reader something it could run into past the member's end.
    gz.add(gzip(std::string(100000, 'a')) + "AFTER");
  }
  for (const char* text :
       {"# x\n[CH00_WEBM]\norigin=1 2 3\ndirection=1 0 0 0 1 0 0 0 1\npattern=webm/z<08u$z>/y<08u$y>.x<08u$x>.webm\n"
        "size=1000 800 300\ncubesize=256 256 128\nrange=0 4095\n[CH00_MIP]\nlocation=mip.nrrd\nsize=10 8 1\n",
        "[m]\nmesh=http://h/m.obj\ncolor=0.5 0 1 1\norigin=0 0 0\r\n[v]\r\nLOCATION=a.V3DPBD\r\nsize=1 1 1\r\n"}) {
    cat.add(text);
    show.add(text);
  }
  conf.add("# client\nuser=ann\n[server]\nhost=h.example\nport=4433\n[ui]\nscale=1.5\r\n");
  using tulk::connection::msg_hdr;
  // Takes line_end bytes of the header's buffer and puts the kind in front as a raw byte. The
  // result is a copy, so the temporary msg_hdr may go afterwards.
  const auto line = [](char kind, const msg_hdr& h) { return kind + std::string(h.hdr.buf.get(), h.hdr.line_end); };
  for (const std::string& l :
       {line(0, msg_hdr("TULK", 0, "Tulk server")), line(1, msg_hdr("OK", 2, "Ann Example")),
        line(1, msg_hdr("NO", "Bad password.")), line(2, msg_hdr("OK", 3, 2, 7ull, "s3cr", "a:b")),
        line(3, msg_hdr("OK", 5u, 9u, 10u)), line(3, msg_hdr("RETRY", 4u)), line(4, msg_hdr("OK")),
        line(4, msg_hdr("ERR", "disk full"))})
    reply.add(l);

  // Replies as the server frames them; a short and a streamed body are of
  // type 1.
  namespace fr = tulk_test::frames;
  corpus frames(root, "reply_frame");
  const std::string body(3000, 'b');
  // The sizes must add up: the streamed reply announces 5000 bytes and its chunks carry 3000 and
  // 2000. The flag is true on the final chunk, and a stream of 0 bytes still has one, empty.
  for (const std::string& f :
       {fr::no_body("OK 2:Ann Example"), fr::no_body("NO Not found."), "\n" + fr::no_body("OK 500:321:322"),
        fr::short_body("OK", "[B]\npattern=z<u$z>.webm\nsize=100 100 100\n", 1),
        fr::streamed("OK", 5000, 1) + fr::chunk(body, false) + "\n" + fr::chunk(body.substr(0, 2000), true),
        fr::streamed("OK", 0, 1) + fr::chunk("", true)})
    frames.add(f);
}

}  // namespace

// Returns 2 for wrong usage, 1 when a step throws and 0 otherwise. A throw skips the steps after
// it, but seeds already written remain, so a failed run can leave a partial corpus.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  try {
    // Made inside the try so that a failure to create it is reported like the others.
    const tulk_test::TempDir tmp{"fuzz_seeds"};
    cubes(argv[1], tmp);
    records(argv[1]);
    texts(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
