// The cube builder against a scripted HTTPS peer on 127.0.0.1 serving a
// test volume of 100 x 90 x 24 voxels cut into lossless WebM cubes of
// 64 x 64 x 16 (edge cubes 36 x 26 x 8), made by vpxenc at test time: exact
// blocks, failures, replaced requests, shared blocks and destruction on the
// executor's only thread. Each test has its own io_context, hence its own
// download cache.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "corelib/cube-builder.hh"
#include "corelib/detail/cube-loader-vp9.hh"
#include "cube_builder_testing.hh"
#include "testutil/https-peer.hh"
#include "testutil/test-ca.hh"
#include "testutil/tls-loopback.hh"

namespace {

using namespace std::chrono_literals;
using namespace cube_builder_testing;
using tulk_test::http_answer;
using tulk_test::http_seen;

// With an image of 100 x 90 x 24 voxels this gives two cubes on every axis, starting at 0 and 64
// (0 and 16 in z), so a block of eight cubes at the origin holds the whole image.
constexpr std::array<unsigned, 3> kCube{64, 64, 16};

// A test volume together with its encoded cubes. The keys are bare names such as c_64_0_16.webm;
// add_files puts the directory in front.
struct source {
  fx::volume volume;
  std::map<std::string, std::string> files;  // by file name
};

// Built on the first call and then shared by the tests, as cutting and encoding is repeated work.
// It is const, so a test that damages files works on its own copy of the map.
const source& source8() {
  static const source s = [] {
    source r{fx::make_volume(100, 90, 24, 8, 5), {}};
    r.files = cut_into_cubes(r.volume, kCube);
    return r;
  }();
  return s;
}

// The counterpart with 12-bit voxels. Blocks made from it arrive as u16 and are compared through
// tulk16to12_decode, not with the raw source values.
const source& source12() {
  static const source s = [] {
    source r{fx::make_volume(100, 90, 24, 12, 6), {}};
    r.files = cut_into_cubes(r.volume, kCube, true);
    return r;
  }();
  return s;
}

// "/<dir>/<file>" served from a map by "<dir>/<file>"; "/parked/..." never
// answered.
http_answer serve(const std::map<std::string, std::string>& files, const http_seen& r) {
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  if (r.target.rfind("/parked/", 0) == 0) return http_answer::parked();
  // The leading slash is dropped because the keys have none: "/o/c_0_0_0.webm" is looked up as
  // "o/c_0_0_0.webm".
  auto it = files.find(r.target.substr(1));
  if (it == files.end()) return http_answer::status_only(404);
  return http_answer::ok(it->second);
}

// A test first fills `files`, then starts the peer, and only then asks for a channel, since the
// URL comes from the running peer. The map has no lock, so it must not change once the peer's
// threads read it. Builders and drivers are locals of the tests and therefore go before the
// io_context and the pool.
class CubeBuilder : public testing::Test {
 protected:
  void SetUp() override { ca.trust(); }

  // Dereferences `peer`, so the peer must have been started. The sizes stay those of the test
  // volume whatever file is named; a caller that wants a single file clears is_pattern itself.
  tulk::cube_info channel(const std::string& dir, const char* file = cube_pattern) const {
    tulk::cube_info info;
    info.sizes = {100, 90, 24};
    info.cube_sizes = {kCube[0], kCube[1], kCube[2]};
    info.location = peer->url("/" + dir + "/" + file);
    info.is_pattern = true;
    return info;
  }
  // The same bytes may be entered under several directories, which gives a test separate URLs and
  // so separate downloads. An entry with the same directory and name is overwritten.
  void add_files(const std::string& dir, const std::map<std::string, std::string>& more) {
    for (auto& [name, bytes] : more) files[dir + "/" + name] = bytes;
  }
  void start_peer() {
    peer.emplace(ca.server(), [this](const http_seen& r) { return serve(files, r); });
  }
  // The driver is armed before any request is entered, so its callback is already parked when the
  // first event comes.
  std::shared_ptr<tulk::cube_builder> make_builder(driver& d) {
    auto b = std::make_shared<tulk::cube_builder>(io.get_executor(), pool);
    d.arm(b);
    return b;
  }
  // A builder whose load thread waits for files the peer never answers.
  std::shared_ptr<tulk::cube_builder> builder_on_parked_files(driver& d) {
    start_peer();
    auto b = make_builder(d);
    // The position picks start 0 on each axis: 64 / 64 less half of two cubes is 0, and likewise
    // 16 / 16 in z. All eight cubes are wanted and none is ever answered.
    EXPECT_TRUE(b->build(0, channel("parked"), {64, 64, 16}, false, nullptr, false));
    // Seeing requests at the peer proves that downloads are really under way; without this a test
    // could cancel or destroy a builder that had not started yet.
    EXPECT_TRUE(peer->wait_requests(2));
    tulk_test::run_for(io, 100ms);
    return b;
  }

  tulk_test::TestCA ca;
  // Declared before `peer` and so destroyed after it, because the peer's handler reads this map
  // through `this`.
  std::map<std::string, std::string> files;  // read by the peer's threads once it runs
  std::optional<tulk_test::https_peer> peer;
  boost::asio::io_context io;
  boost::asio::thread_pool pool{1};
};

// Every voxel of the block inside the image equals the source at its offset.
void expect_source(const tulk::cube& block, const std::array<std::uint32_t, 3>& offset, const fx::volume& v,
                   bool map16to12) {
  // A failed assertion here leaves only this helper; the calling test goes on.
  ASSERT_TRUE(block);
  // Mismatches are counted and reported once, as a bad block could otherwise print up to 216,000
  // failures.
  std::size_t wrong = 0, seen = 0;
  const auto s = block.sizes();
  for (std::uint32_t z = 0; z < s[2] && offset[2] + z < v.d; z++)
    for (std::uint32_t y = 0; y < s[1] && offset[1] + y < v.h; y++)
      for (std::uint32_t x = 0; x < s[0] && offset[0] + x < v.w; x++) {
        std::uint16_t want = v.at(offset[0] + x, offset[1] + y, offset[2] + z);
        // Files of the tagged kind come out of the builder already mapped, so the expected value
        // takes the same mapping.
        if (map16to12) want = tulk16to12_decode(want);
        std::uint16_t got = block.type() == tulk::cube_type::u8
                                ? tulk::cube_view<const std::uint8_t>(block)(x, y, z)
                                : tulk::cube_view<const std::uint16_t>(block)(x, y, z);
        wrong += got != want;
        seen++;
      }
  EXPECT_EQ(wrong, 0u);
  // Guards against a block that is too small and would pass by comparing few voxels. The block has
  // to reach the image's far corner: at offset (64, 0, 16) that is 36 * 90 * 8 = 25920 voxels. The
  // offset must lie inside the volume, or the differences make no sense.
  EXPECT_EQ(seen, std::size_t{v.w - offset[0]} * (v.h - offset[1]) * (v.d - offset[2]));
  // Past the image's edge the block holds zeros.
  std::size_t outside_nonzero = 0;
  for (std::uint32_t z = 0; z < s[2]; z++)
    for (std::uint32_t y = 0; y < s[1]; y++)
      for (std::uint32_t x = 0; x < s[0]; x++) {
        // Voxels inside the image were compared above; a voxel is outside as soon as one axis is
        // past the edge.
        if (offset[0] + x < v.w && offset[1] + y < v.h && offset[2] + z < v.d) continue;
        std::uint16_t got = block.type() == tulk::cube_type::u8
                                ? tulk::cube_view<const std::uint8_t>(block)(x, y, z)
                                : tulk::cube_view<const std::uint16_t>(block)(x, y, z);
        outside_nonzero += got != 0;
      }
  EXPECT_EQ(outside_nonzero, 0u);
}

TEST_F(CubeBuilder, BlockAroundAPositionEqualsTheSource) {
  const std::pair<const source*, bool> sources[] = {{&source8(), false}, {&source12(), true}};
  // Both sets are entered before the peer starts, each in its own directory, so equal file names
  // do not collide.
  for (auto [src, tagged] : sources) add_files(tagged ? "12" : "8", src->files);
  start_peer();
  for (auto [src, tagged] : sources) {
    SCOPED_TRACE(tagged ? "12-bit" : "8-bit");
    driver d;
    auto b = make_builder(d);
    const auto info = channel(tagged ? "12" : "8");
    ASSERT_TRUE(b->build(3, info, {64, 64, 16}, false, nullptr, false));
    ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
    ASSERT_EQ(d.outputs.size(), 1u);
    const auto& out = d.outputs[0];
    EXPECT_EQ(out.channel, 3u);
    EXPECT_EQ(out.offset, (std::array<std::uint32_t, 3>{0, 0, 0}));
    EXPECT_EQ(out.url, info.location);
    ASSERT_TRUE(out.cube);
    EXPECT_EQ(out.cube.type(), tagged ? tulk::cube_type::u16 : tulk::cube_type::u8);
    // Sizes are whole cubes, 2 * 64 by 2 * 64 by 2 * 16, although the image ends at 100 x 90 x 24.
    EXPECT_EQ(out.cube.sizes(), (std::array<std::uint32_t, 3>{128, 128, 32}));
    expect_source(out.cube, out.offset, src->volume, tagged);
    EXPECT_FALSE(d.events.back().ec);
    for (std::size_t e = 0; e + 1 < d.events.size(); e++) EXPECT_LT(d.events[e].progress, 1000);
    std::array<unsigned, 6> box{};
    // Once delivered the block is no longer pending, so there is no box to report.
    EXPECT_FALSE(b->get_bbox(box));
  }
  for (auto& [name, bytes] : files) EXPECT_EQ(peer->count("/" + name), 1u) << name;
}

TEST_F(CubeBuilder, BlockAtAnOffsetInsideTheImage) {
  add_files("o", source8().files);
  start_peer();
  driver d;
  auto b = make_builder(d);
  // Only cubes that start inside the image count: one in x (64, as 128 is past 100), two in y (0
  // and 64), one in z (16). That makes a block of 64 x 128 x 16.
  b->build(0, channel("o"), std::array<unsigned, 3>{64, 0, 16}, false);
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_EQ(d.outputs[0].cube.sizes(), (std::array<std::uint32_t, 3>{64, 128, 16}));
  expect_source(d.outputs[0].cube, {64, 0, 16}, source8().volume, false);
}

TEST_F(CubeBuilder, EmptyBlockCompletesWithoutDownloads) {
  start_peer();
  driver d;
  auto b = make_builder(d);
  // Offset 500 is past the width of 100, so the x count is 0 and the block has no cubes. It must
  // still be delivered, with an empty cube and no error, or a waiter would never learn that the
  // request is over.
  b->build(0, channel("e"), std::array<unsigned, 3>{500, 0, 0}, false);
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_FALSE(d.outputs[0].cube);
  EXPECT_EQ(d.outputs[0].offset, (std::array<std::uint32_t, 3>{500, 0, 0}));
  EXPECT_FALSE(d.events.back().ec);
  EXPECT_TRUE(peer->requests().empty());
}

// One way to spoil a good set of files. The pattern is replaced only where the fault lies in the
// names and not in the bytes.
struct damage {
  const char* name;
  std::function<void(std::map<std::string, std::string>&)> change;
  const char* pattern = cube_pattern;
};

TEST_F(CubeBuilder, BadCubeFailsItsBlock) {
  // Each entry breaks one thing. The oversize cube is 70 wide for a place of 64, while the cube
  // with the other voxel type has sizes that fit. The first decoded cube fixes the block's type,
  // so that case has to fail in whatever order the files arrive.
  const damage cases[] = {
      {"damaged", [](auto& f) { f["c_64_0_16.webm"] = std::string(600, '\x1a'); }},
      {"truncated", [](auto& f) { f["c_0_64_0.webm"].resize(f["c_0_64_0.webm"].size() / 2); }},
      {"oversize", [](auto& f) { f["c_64_64_0.webm"] = webm_bytes(fx::make_volume(70, 26, 16, 8)); }},
      {"other voxel type", [](auto& f) { f["c_0_0_16.webm"] = webm_bytes(fx::make_volume(64, 64, 8, 12), true); }},
      {"missing", [](auto& f) { f.erase("c_0_0_0.webm"); }},
      {"no loader for the ending",
       [](auto& f) {
         std::map<std::string, std::string> renamed;
         // Cuts the five characters of ".webm" and adds the new ending. The files can then still
         // be downloaded, and only the choice of a loader fails.
         for (auto& [name, bytes] : f) renamed[name.substr(0, name.size() - 5) + ".xyz"] = bytes;
         f = renamed;
       },
       "c_<u$x>_<u$y>_<u$z>.xyz"},
      {"malformed pattern", [](auto&) {}, "c_<lu$x>.webm"},
  };
  for (std::size_t n = 0; n < std::size(cases); n++) {
    // A copy, because the shared source must stay intact for the other cases and tests.
    auto mine = source8().files;
    cases[n].change(mine);
    add_files(std::to_string(n), mine);
  }
  add_files("good", source8().files);
  start_peer();
  for (std::size_t n = 0; n < std::size(cases); n++) {
    SCOPED_TRACE(cases[n].name);
    driver d;
    auto b = make_builder(d);
    const auto info = channel(std::to_string(n), cases[n].pattern);
    // The result only says that a request was entered. Even the malformed pattern returns true
    // here and fails later, through the output and the event.
    ASSERT_TRUE(b->build(1, info, {64, 64, 16}, false, nullptr, false));
    ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_FALSE(d.outputs[0].cube);
    EXPECT_EQ(d.outputs[0].channel, 1u);
    EXPECT_EQ(d.outputs[0].url, info.location);
    // The finish may come while the driver's callback runs; the waiter
    // parked next hears the error all the same.
    EXPECT_EQ(d.events.back().ec, std::make_error_code(std::io_errc::stream));
    // Events without an error may come before the failure, but no other error code may appear.
    for (auto& e : d.events) EXPECT_TRUE(!e.ec || e.ec == std::make_error_code(std::io_errc::stream));
    // The builder goes on: the good block comes after the bad one.
    d.outputs.clear();
    d.events.clear();
    // Three cubes per axis are asked for, yet the image has room for two. In x the start is 40 /
    // 64 - 1.5, rounded to -1, so -64, and is moved inside to 0.
    b->build(1, channel("good"), {40, 40, 16}, true, nullptr, false);
    ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
    ASSERT_EQ(d.outputs.size(), 1u);
    expect_source(d.outputs[0].cube, d.outputs[0].offset, source8().volume, false);
  }
}

// One cube, one event: the parked callback hears the failure.
TEST_F(CubeBuilder, SingleBadCubeReportsStreamError) {
  const std::pair<const char*, std::string> cases[] = {
      {"damaged", std::string(600, '\x1a')},
      {"oversize", webm_bytes(fx::make_volume(70, 26, 8, 8))},
      {"fits", webm_bytes(sub_volume(source8().volume, {64, 64, 16}, kCube))},
  };
  // One file per directory is enough: from offset (64, 64, 16) just one cube starts inside the
  // image on each axis.
  for (auto& [dir, bytes] : cases) files[std::string(dir) + "/c_64_64_16.webm"] = bytes;
  start_peer();
  for (auto& [dir, bytes] : cases) {
    SCOPED_TRACE(dir);
    driver d;
    auto b = make_builder(d);
    b->build(4, channel(dir), std::array<unsigned, 3>{64, 64, 16}, false);
    ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
    ASSERT_EQ(d.events.size(), 1u);
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_EQ(d.outputs[0].offset, (std::array<std::uint32_t, 3>{64, 64, 16}));
    if (std::string(dir) == "fits") {
      EXPECT_FALSE(d.events[0].ec);
      // The file holds only 36 x 26 x 8 voxels, but its block has the full cube size;
      // expect_source checks that the rest is zero.
      EXPECT_EQ(d.outputs[0].cube.sizes(), (std::array<std::uint32_t, 3>{64, 64, 16}));
      expect_source(d.outputs[0].cube, {64, 64, 16}, source8().volume, false);
    } else {
      EXPECT_EQ(d.events[0].ec, std::make_error_code(std::io_errc::stream));
      EXPECT_FALSE(d.outputs[0].cube);
    }
  }
}

TEST_F(CubeBuilder, DestroyedOnTheExecutorThreadWithParkedFiles) {
  driver d;
  auto b = builder_on_parked_files(d);
  const auto t0 = std::chrono::steady_clock::now();
  // This thread is also the one that runs `io`, so a destructor waiting for a handler there would
  // block for good. The time limit also rules out waiting for the parked downloads.
  b.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(d.outputs.empty());
}

TEST_F(CubeBuilder, ReplacedRequestIsDropped) {
  add_files("served", source8().files);
  driver d;
  auto b = builder_on_parked_files(d);
  const auto info = channel("served");
  // Replaces the parked request, which can never finish, so a builder that waited for the old
  // block first would not get past the next line.
  ASSERT_TRUE(b->build(0, info, {64, 64, 16}, true, nullptr, false));
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_EQ(d.outputs[0].url, info.location);
  expect_source(d.outputs[0].cube, {0, 0, 0}, source8().volume, false);
  // Keeps the executor running after the delivery, to give a stray second output the chance to
  // show up.
  tulk_test::run_for(io, 100ms);
  EXPECT_EQ(d.outputs.size(), 1u);
}

TEST_F(CubeBuilder, CancelledRequestIsNeverDelivered) {
  add_files("after", source8().files);
  driver d;
  auto b = builder_on_parked_files(d);
  b->cancel();
  std::array<unsigned, 6> box{};
  EXPECT_FALSE(b->get_bbox(box));
  // Nothing is expected, so the test can only let time pass and then look.
  tulk_test::run_for(io, 200ms);
  EXPECT_TRUE(d.outputs.empty());
  // A later request is served normally.
  b->build(0, channel("after"), {64, 64, 16}, false, nullptr, false);
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
  ASSERT_EQ(d.outputs.size(), 1u);
  EXPECT_TRUE(d.outputs[0].cube);
}

TEST_F(CubeBuilder, TwoBuildersShareOneBlock) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  add_files("shared", source8().files);
  // start_peer is not used because every answer must wait at a gate. With no file served before
  // both builders have joined, the second one cannot find the block already finished.
  peer.emplace(ca.server(), [&](const http_seen& r) {
    std::unique_lock lk(m);
    // The wait is bounded, so a handler thread does not hang if the test ends without opening the
    // gate; it then answers as usual.
    cv.wait_for(lk, 10s, [&] { return open; });
    return serve(files, r);
  });
  driver d1, d2;
  auto b1 = make_builder(d1);
  auto b2 = make_builder(d2);
  const auto info = channel("shared");
  ASSERT_TRUE(b1->build(0, info, {64, 64, 16}, false, nullptr, false));
  ASSERT_TRUE(b2->build(5, info, {64, 64, 16}, false, nullptr, false));
  ASSERT_TRUE(peer->wait_requests(1));
  tulk_test::run_for(io, 200ms);  // both jobs are set up
  {
    // The flag changes under the mutex, so a handler between its check and its sleep cannot miss
    // the notification.
    std::lock_guard lk(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return d1.finished() && d2.finished(); }));
  ASSERT_EQ(d1.outputs.size(), 1u);
  ASSERT_EQ(d2.outputs.size(), 1u);
  EXPECT_EQ(d2.outputs[0].channel, 5u);
  // Compares addresses, not voxels: both builders must hand out the same memory, even though their
  // channels differ.
  EXPECT_EQ(d1.outputs[0].cube.get(), d2.outputs[0].cube.get());
  expect_source(d2.outputs[0].cube, {0, 0, 0}, source8().volume, false);
  for (auto& [name, bytes] : files) EXPECT_EQ(peer->count("/" + name), 1u) << name;
  peer.reset();  // before the gate goes
}

TEST_F(CubeBuilder, WholeImageAndBlockTogether) {
  add_files("w", source8().files);
  files["w/whole.webm"] = webm_bytes(source8().volume);
  start_peer();
  driver d;
  auto b = make_builder(d);
  tulk::cube_info whole = channel("w", "whole.webm");
  // The location is then taken as the address of one file and not as a pattern.
  whole.is_pattern = false;
  b->build(2, whole);
  // A block request does not replace the pending whole image; both are delivered.
  ASSERT_TRUE(b->build(1, channel("w"), {64, 64, 16}, false, nullptr, false));
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
  ASSERT_EQ(d.outputs.size(), 2u);
  for (auto& out : d.outputs) {
    ASSERT_TRUE(out.cube);
    // The two may arrive in either order, so they are told apart by channel.
    if (out.channel == 2) {
      EXPECT_EQ(out.url, whole.location);
      EXPECT_EQ(out.cube.sizes(), (std::array<std::uint32_t, 3>{100, 90, 24}));
    }
    expect_source(out.cube, out.offset, source8().volume, false);
  }
  // Only the second delivery reports 1001.
  for (std::size_t e = 0; e + 1 < d.events.size(); e++) EXPECT_LT(d.events[e].progress, 1001);
}

TEST_F(CubeBuilder, LateWaiterGetsTheLastProgress) {
  add_files("late", source8().files);
  start_peer();
  // No driver here, because nobody may be waiting while the block completes.
  auto b = std::make_shared<tulk::cube_builder>(io.get_executor(), pool);
  ASSERT_TRUE(b->build(0, channel("late"), {64, 64, 16}, false, nullptr, false));
  tulk::cube_builder::Output out;
  // The comma expression stores the output and then tests its cube, so `get` is polled between
  // steps of the executor until the block is there.
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return static_cast<bool>(out = b->get(), out.cube); }));
  bool called = false;
  int progress = 0;
  b->async_wait([&](const std::error_code& ec, int p) {
    called = !ec;
    progress = p;
  });
  EXPECT_FALSE(called) << "posted, not called inline";
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return called; }));
  EXPECT_EQ(progress, 1001);
  // The block was handed out by the earlier `get`, which leaves nothing for a second one.
  EXPECT_FALSE(b->get().cube);
}

// A block whose pattern cannot be formatted fails like any other: its
// event carries the stream error in every run, also on a busy machine and
// whether the callback was parked before the block failed or after.
TEST_F(CubeBuilder, MalformedPatternReportsStreamErrorUnderLoad) {
  // Stopped and joined on every way out of the test.
  std::vector<std::jthread> spinners;
  // Busy threads disturb the timing between the load thread and this one, so that more
  // interleavings occur over the runs.
  for (int t = 0; t < 3; t++)
    spinners.emplace_back([](std::stop_token stop) {
      std::uint64_t x = 0;
      while (!stop.stop_requested()) x = x * 6364136223846793005u + 1;
      // Using the result keeps the compiler from dropping the loop.
      EXPECT_NE(x, 7u);
    });
  // Filled in by hand, since `channel` needs a running peer. None is needed: the pattern fails
  // while the list of files is made, before any download.
  tulk::cube_info info;
  info.sizes = {100, 90, 24};
  info.cube_sizes = {kCube[0], kCube[1], kCube[2]};
  info.location = "https://127.0.0.1:9/m/c_<lu$x>.webm";
  info.is_pattern = true;
  int wrong = 0;
  // The remainders by 2, 3, 4 and 5 mix the form of request, the moment of arming, the block size
  // and the delay. Run 13, for example, asks by offset for the bigger block and arms the driver
  // 600 microseconds later.
  for (int run = 0; run < 200; run++) {
    driver d;
    auto b = std::make_shared<tulk::cube_builder>(io.get_executor(), pool);
    const bool armed_first = run % 3 == 0;
    if (armed_first) d.arm(b);
    if (run % 2)
      b->build(2, info, std::array<unsigned, 3>{0, 0, 0}, run % 4 == 1);
    else
      ASSERT_TRUE(b->build(2, info, {64, 64, 16}, run % 4 == 0, nullptr, false));
    if (!armed_first) {
      // The block fails before, while or after the callback is parked.
      std::this_thread::sleep_for(std::chrono::microseconds(run % 5 * 200));
      d.arm(b);
    }
    ASSERT_TRUE(tulk_test::run_until(io, [&] { return d.finished(); }));
    ASSERT_EQ(d.outputs.size(), 1u);
    EXPECT_FALSE(d.outputs[0].cube);
    EXPECT_EQ(d.outputs[0].url, info.location);
    // Counted over all runs, so a rare race shows as a number of bad runs and does not stop at the
    // first.
    wrong += d.events.back().ec != std::make_error_code(std::io_errc::stream);
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(CubeBuilder, SecondWaitReplacesTheFirst) {
  add_files("twice", source8().files);
  start_peer();
  auto b = std::make_shared<tulk::cube_builder>(io.get_executor(), pool);
  bool first = false, second = false;
  // The handler ignores its error code, so being called at all, even to report that it was
  // replaced, would set the flag.
  b->async_wait([&](const std::error_code&, int) { first = true; });
  b->async_wait([&](const std::error_code&, int) { second = true; });
  ASSERT_TRUE(b->build(0, channel("twice"), {64, 64, 16}, false, nullptr, false));
  ASSERT_TRUE(tulk_test::run_until(io, [&] { return second; }));
  EXPECT_FALSE(first);
  tulk::cube_builder::Output out;
  // Keeps the executor going until the block is delivered, so that the last check covers the whole
  // life of the request and not just the first event.
  EXPECT_TRUE(tulk_test::run_until(io, [&] { return static_cast<bool>(out = b->get(), out.cube); }));
  EXPECT_FALSE(first);
}

}  // namespace
