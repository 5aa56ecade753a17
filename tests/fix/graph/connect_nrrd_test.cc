// The path search on a cube read from a real NRRD file: the bright L-tube
// written by the core's NRRD writer, served by an HTTPS peer on 127.0.0.1
// and loaded whole by the cube builder, as the editor gets its image.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <map>
#include <string>

#include "connect-testing.hh"
#include "corelib/cube-builder.hh"
#include "cube_builder_testing.hh"
#include "testutil/https-peer.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"

namespace {

using namespace connect_testing;
using cube_builder_testing::driver;
using cube_builder_testing::read_file;

struct nrrd_case {
  channel ch;
  bool gzip;
  const char* target;  // where the peer serves the file
};

const nrrd_case cases[] = {
    {{"u8 identity, raw", cube_type::u8, {64, 64, 64}, identity(), {0, 0, 0}}, false, "/tube8.nrrd"},
    {{"u16 anisotropic, gzip", cube_type::u16, {64, 64, 64}, anisotropic(), {0, 0, 0}}, true, "/tube16.nrrd"},
};

// The bytes of an NRRD file of the tube volume, with the channel's
// directions in its header.
std::string tube_nrrd(const nrrd_case& k) {
  const cube c = volume(k.ch.type, k.ch.sizes, [](auto x, auto y, auto z) { return on_l_tube(x, y, z) ? 1.0 : 0.0; });
  tulk_test::TempDir dir("tulk-connect-nrrd");
  const auto path = dir / "tube.nrrd";
  {
    std::ofstream os(path, std::ios::binary);
    tulk::nrrd_output out(os, k.gzip);
    out.finish(c, &k.ch.xform);
    os.close();
    EXPECT_TRUE(os) << "writing " << path;
  }
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.rfind("NRRD0004\n", 0), 0u);
  return bytes;
}

// The whole image of an untiled channel at url, through the builder.
cube build_whole(const channel& ch, const std::string& url) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
  driver d;
  auto b = std::make_shared<tulk::cube_builder>(io.get_executor(), pool);
  d.arm(b);
  tulk::cube_info info;
  info.sizes = ch.sizes;
  info.xform = ch.xform;
  info.location = url;
  b->build(0, info);
  EXPECT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); })) << ch.name;
  b.reset();
  if (d.outputs.size() != 1) {
    ADD_FAILURE() << ch.name << ": " << d.outputs.size() << " results";
    return {};
  }
  return d.outputs[0].cube;
}

TEST(ConnectNrrd, ABrightLTubeFromAnNrrdFileIsFollowed) {
  tulk_test::TestCA ca;
  ca.trust();
  std::map<std::string, std::string> files;
  for (const nrrd_case& k : cases) files[k.target] = tube_nrrd(k);
  tulk_test::https_peer peer(ca.server(), [&files](const tulk_test::http_seen& r) {
    auto it = files.find(r.target);
    return it == files.end() ? tulk_test::http_answer::status_only(404) : tulk_test::http_answer::ok(it->second);
  });
  for (const nrrd_case& k : cases) {
    const channel& ch = k.ch;
    const cube c = build_whole(ch, peer.url(k.target));
    ASSERT_TRUE(c) << ch.name;
    EXPECT_EQ(peer.count(k.target), 1u) << ch.name;
    ASSERT_EQ(c.type(), ch.type) << ch.name;
    ASSERT_EQ(c.sizes(), ch.sizes) << ch.name;
    for (std::uint32_t attempt : {0u, 1u}) {
      ends e(centre(ch, l_tube_start), centre(ch, l_tube_end));
      expect_follows_l_tube(connect(e, attempt, c, ch), ch, std::string(ch.name) + " attempt " + std::to_string(attempt));
    }
  }
}

}  // namespace
