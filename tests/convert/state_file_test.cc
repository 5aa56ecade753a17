// Reading a prepared work folder back: the log's replay into the job table
// and the queue of needed jobs, the records write_log appends, the sweep
// limit and the slice table; job names parsed and formatted.
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "convert/conversion-helper.hh"
#include "convert/prepare.hh"
#include "temp-folder.hh"
#include "tiff-fixture.hh"

namespace tulk::convert {
namespace {

namespace fs = std::filesystem;

// A prepared folder with seven slices: three pages of s.tif, one "BLACK" slice, then the same
// three pages again. The base class creates dir before this constructor writes into it, and
// removes it at the end.
struct work_folder : convert_test::temp_folder {
  work_folder() {
    const std::string slice = (dir / "s.tif").string();
    convert_test::write_tiff(slice, {.width = 32, .height = 16, .rows_per_strip = 4, .pages = 3});
    prepare_helper p;
    p.scan_files({slice, "BLACK", slice}, 1, 1, 1, 2, 0.003);
    p.cx = 32, p.cy = 16, p.cz = 5;
    p.write_state(dir, 1, 1, 1);
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // anything loads it.
  void log(const std::string& text) const { std::ofstream(dir / "state", std::ios::app) << text; }
  std::string state() const {
    std::ifstream in(dir / "state");
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
  }
};

const std::string J = "ch00webm/z00000000/y00000000.x00000000.webm";

job_id parsed(const std::string& text) {
  job_id j;
  EXPECT_TRUE(j.parse(text)) << text;
  return j;
}

// The engine state of a prepared folder whose log is `log`.
std::unique_ptr<conversion_helper> replayed(const work_folder& w, const std::string& log) {
  // The records have to be in the file before load_state, which replays them.
  w.log(log);
  auto h = std::make_unique<conversion_helper>(std::nullopt, 1, ServerArgs{});
  h->load_state(w.dir);
  return h;
}

TEST(StateFile, ReadyBeforeNeededStaysOutOfTheQueue) {
  work_folder w;
  auto h = replayed(w, "cube-ready " + J + "\ncube-needed " + J + "\ncube-needed ch00-avg.webm\ncube-needed ch00-avg.webm\n");
  // The ready record comes first, so the later needed record finds the cube in state 2 and does
  // not queue it.
  EXPECT_EQ(h->jobs_table.at(parsed(J)).state, 2);
  ASSERT_EQ(h->needed.size(), 1u);  // the AVG volume, once
  EXPECT_EQ(h->needed.front().format(), "ch00-avg.webm");
}

TEST(StateFile, NeededBeforeReadyStaysQueued) {
  work_folder w;
  auto h = replayed(w, "cube-needed " + J + "\ncube-ready " + J + "\ndownsample-ready 12\ndownsample-ready 7:avg\ntoken t1\n");
  EXPECT_EQ(h->jobs_table.at(parsed(J)).state, 2);
  // The order is reversed here: the job was queued first, and the ready record changes its state
  // in the table but leaves the queue entry in place.
  EXPECT_EQ(h->needed.size(), 1u);
  // A downsample-ready record without a suffix counts for the MIP version; ":avg" selects the
  // other one.
  EXPECT_EQ(h->mip_version, 12u);
  EXPECT_EQ(h->avg_version, 7u);
  EXPECT_EQ(h->token, "t1");
}

TEST(StateFile, HeaderSlicesAndWorkLists) {
  work_folder w;
  ::setenv("TULK_SWEEP", "5", 1);
  // TULK_SWEEP is set before the helper is built and removed only after load_state, so it is in
  // force for both steps.
  conversion_helper h(std::nullopt, 1, {});
  h.load_state(w.dir);
  ::unsetenv("TULK_SWEEP");
  EXPECT_EQ(h.sweep_limit, 5u);
  // nz is 3 + 1 + 3 = 7 slices, while cz stays at the 5 the folder was written with.
  EXPECT_EQ((std::array{h.nx, h.ny, h.nz, h.cz, h.dnz}), (std::array<std::uint32_t, 5>{32, 16, 7, 5, 7}));
  ASSERT_EQ(h.slices.size(), 7u);
  EXPECT_EQ(h.slices[3].name, "BLACK");
  // Slices 4 to 6 are the second run through the file, so slice 6 is its third page, directory 2.
  EXPECT_EQ(h.slices[6].dir, 2u);
  EXPECT_EQ(h.slice_queue.size(), 7u);
  // One strip of four sampled per real slice: every real slice has work
  // left; BLACK none.
  EXPECT_EQ(h.slice_table.size(), 6u);
  EXPECT_EQ(h.slice_table.count(3), 0u);
  EXPECT_EQ(h.accumulator->version(), 6u);
}

TEST(StateFile, WriteLogAppendsRecordsAReplayReads) {
  work_folder w;
  // Taken before the helper opens the folder, so the comparison below also shows that loading adds
  // nothing to the log.
  const std::string before = w.state();
  {
    conversion_helper h(std::nullopt, 1, {});
    h.load_state(w.dir);
    // Records are written on the engine's loop only.
    boost::asio::post(h.context(), [&] {
      h.write_log<false>("cube-needed %s\n", J);
      h.write_log<true>("token %s\n", std::string("abc"));
      h.write_log<false>("downsample-ready %lu:mip\n", std::uint64_t{42});
      h.write_log<false>("downsample-ready %lu:avg\n", std::uint64_t{43});
    });
    // Runs the posted function on this thread and returns once no work is left; until then nothing
    // has been logged.
    h.context().run();
  }
  EXPECT_EQ(w.state(), before + "cube-needed " + J + "\ntoken abc\ndownsample-ready 42:mip\ndownsample-ready 43:avg\n");
  // A second helper has to get the same values from the text alone: both versions, the token and
  // the queued cube.
  conversion_helper again(std::nullopt, 1, {});
  again.load_state(w.dir);
  EXPECT_EQ(again.token, "abc");
  EXPECT_EQ(again.mip_version, 42u);
  EXPECT_EQ(again.avg_version, 43u);
  EXPECT_EQ(again.needed.size(), 1u);
}

TEST(JobId, ParseAcceptsOnlyWhatFormatGives) {
  // The name gives z, y, x in that order, padded to eight digits, while the array below compares
  // ch, x, y, z and the type. Type 1 is a cube, 2 a MIP volume, 3 an AVG volume.
  const job_id cube = parsed("ch00webm/z00000128/y00000000.x00000256.webm");
  EXPECT_EQ((std::array<std::uint32_t, 5>{cube.ch, cube.x, cube.y, cube.z, cube._type}),
            (std::array<std::uint32_t, 5>{0, 256, 0, 128, 1}));
  EXPECT_EQ(parsed("ch00-avg.webm")._type, 3);
  EXPECT_EQ(parsed("ch03-mip.webm")._type, 2);
  job_id j;
  // In turn: a channel of one digit, numbers without padding, two volume suffixes, no text, an x
  // of eleven digits and a missing x.
  for (const char* bad : {"ch0-mip.webm", "ch00webm/z128/y0.x256.webm", "ch00-mip-avg.webm", "",
                          "ch00webm/z00000000/y00000000.x99999999999.webm", "ch00webm/z00000000/y00000000.webm"})
    EXPECT_FALSE(j.parse(bad)) << bad;
}

}  // namespace
}  // namespace tulk::convert
