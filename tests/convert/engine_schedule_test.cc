// The conversion engine's scheduling decisions on a prepared work folder:
// the order of suggested neighbours, needed cubes named twice or after
// they were made, cubes at the border, and slices busy with other cubes;
// slice reads and sweeps of slices that differ from the first one.
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "convert/conversion-helper.hh"
#include "convert/prepare.hh"
#include "temp-folder.hh"
#include "tiff-fixture.hh"

namespace tulk::convert {

struct engine_probe {
  conversion_helper& h;
  std::deque<job_id>& que(int n) { return n == 0 ? h._que0 : n == 1 ? h._que1 : h._que2; }
  void add_needed(const job_id& id) { on_loop([&] { h.add_needed(id, false); }); }
  void add_suggested(const job_id& id) { h.add_suggested(id); }
  conversion_helper::job_slice find(int n) { return h.find_job_slice(que(n)); }
  auto& jobs() { return h._jobs_map; }
  auto& files() { return h._files; }
  void read_slice(const job_id& id, std::uint32_t zz) {
    if (!h._cache) h._cache = std::make_shared<cache_helper>(1 << 24);
    file_st file;
    file.zz = zz;
    file.busy = true;
    h.handle_slice_work<std::uint8_t>(id, zz, file, *h._jobs_map.at(id));
  }
  void sweep(std::uint32_t zz) {
    file_st file;
    file.zz = zz;
    file.busy_sweep = true;
    if (h.bps > 8) h.handle_slice_sweep_work<std::uint16_t>(zz, file);
    else h.handle_slice_sweep_work<std::uint8_t>(zz, file);
  }
  template <class F>
  void on_loop(F f) {
    boost::asio::post(h.context(), f);
    h.context().restart();
    h.context().run();
  }
};

namespace {

// 64 x 48 x 9 voxels in cubes of 16 x 16 x 3: a 4 x 3 x 3 grid.
struct engine_folder : convert_test::temp_folder {
  conversion_helper h{std::nullopt, 2, ServerArgs{}};
  engine_probe p{h};
  engine_folder() {
    const std::string slice = (dir / "s.tif").string();
    convert_test::write_tiff(slice, {.width = 64, .height = 48, .rows_per_strip = 16, .pages = 9});
    prepare_helper prep;
    prep.scan_files({slice}, 1, 1, 1, 1, 0.003);
    prep.cx = 16, prep.cy = 16, prep.cz = 3;
    prep.write_state(dir, 1, 1, 1);
    h.load_state(dir);
  }
  std::string log() const {
    std::ifstream in(dir / "state");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.substr(all.find("file 8:"));
  }
};

job_id cube(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return {x, y, z, 0, 1}; }

std::vector<std::string> names(const std::deque<job_id>& q) {
  std::vector<std::string> out;
  for (const job_id& id : q) {
    char b[32];
    std::snprintf(b, sizeof b, "%d,%d,%d", static_cast<int>(id.x / 16) - 1, static_cast<int>(id.y / 16) - 1,
                  static_cast<int>(id.z / 3) - 1);
    out.emplace_back(b);
  }
  return out;
}

TEST(EngineSchedule, NeighboursOfAnInnerCubeInServingOrder) {
  engine_folder f;
  f.p.add_suggested(cube(16, 16, 3));
  EXPECT_EQ(names(f.p.que(1)), (std::vector<std::string>{"1,0,0", "0,1,0", "1,1,0", "0,0,1", "1,0,1", "0,1,1",
                                                          "1,1,1"}));
  const std::vector<std::string> back = names(f.p.que(2));
  ASSERT_EQ(back.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(back.begin(), back.begin() + 5),
            (std::vector<std::string>{"-1,0,0", "-1,1,0", "0,-1,0", "1,-1,0", "-1,-1,0"}));
  EXPECT_EQ(back.back(), "-1,-1,-1");
  for (std::size_t i = 5; i < 10; ++i) EXPECT_EQ(back[i].back(), '1') << back[i];  // the +z rows next
  EXPECT_TRUE(f.p.que(0).empty());
}

TEST(EngineSchedule, BorderCubesAndKnownNeighboursAreNotSuggested) {
  engine_folder f;
  f.p.add_suggested(cube(16, 0, 0));
  const std::size_t first = f.p.que(1).size() + f.p.que(2).size();
  EXPECT_EQ(first, 11u);  // 3 x 2 x 2 - 1: no row, slice or column outside
  f.p.add_suggested(cube(0, 0, 0));
  // Its 7 neighbours (none below x = 0) are known already, but for the
  // first cube itself, which only it suggests.
  EXPECT_EQ(f.p.que(1).size() + f.p.que(2).size(), first + 1);
  EXPECT_EQ(f.p.que(1).front(), cube(16, 0, 0));  // +x, served first
}

TEST(EngineSchedule, NeededOnceAndNotAgainWhenMade) {
  engine_folder f;
  const job_id a = cube(16, 16, 3), b = cube(32, 16, 3);
  f.p.add_needed(a);
  f.p.add_needed(a);
  EXPECT_EQ(f.p.que(0).size(), 1u);
  f.p.add_suggested(a);
  f.p.jobs().at(b)->st = job_state::ready;  // made as a suggestion
  f.p.add_needed(b);
  EXPECT_EQ(f.p.que(0).size(), 1u);
  EXPECT_EQ(f.log(), "file 8:" + (f.dir / "s.tif").string() + "\ncube-needed " + a.format() + "\ncube-needed " +
                         b.format() + "\n");
}

TEST(EngineSchedule, BusySlicesPassTheCubeOver) {
  engine_folder f;
  const job_id a = cube(0, 0, 0), b = cube(16, 0, 0), c = cube(0, 0, 3);
  for (const job_id& id : {a, b, c}) f.p.add_needed(id);
  // a and b share slices 0..2: once a reads all three, b has nothing to give.
  std::vector<std::uint32_t> taken;
  for (int i = 0; i < 3; ++i) {
    auto js = f.p.find(0);
    ASSERT_EQ(js.id, a);
    EXPECT_FALSE(js.file);
    auto file = std::make_shared<file_st>();
    file->busy = true;
    f.p.files().emplace(js.zz, file);
    taken.push_back(js.zz);
  }
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{0, 1, 2}));
  auto js = f.p.find(0);
  EXPECT_EQ(js.id, c);  // b passed over
  EXPECT_GE(js.zz, 3u);
  EXPECT_EQ(f.p.jobs().at(b)->st, job_state::loading);
  EXPECT_EQ(f.p.jobs().at(b)->buffer.size(), 16u * 16 * 3 * 1);  // 8-bit voxels
}

// The stack of engine_folder, its last slice from a file of its own; with
// tiled_copy, a tiled folder holding that slice's copy already.
struct odd_slice_folder : convert_test::temp_folder {
  std::optional<conversion_helper> h;
  std::optional<engine_probe> p;
  odd_slice_folder(const convert_test::tiff_params& last, const convert_test::tiff_params* tiled_copy = nullptr,
                   convert_test::tiff_params stack = {.width = 64, .height = 48, .rows_per_strip = 16}) {
    const std::string first = (dir / "s.tif").string(), odd = (dir / "t.tif").string();
    stack.pages = 8;
    convert_test::write_tiff(first, stack);
    convert_test::write_tiff(odd, last);
    prepare_helper prep;
    prep.scan_files({first, odd}, 1, 1, 1, 1, 0.003);
    prep.cx = 16, prep.cy = 16, prep.cz = 3;
    prep.write_state(dir, 1, 1, 1);
    std::optional<std::filesystem::path> tiled;
    if (tiled_copy) {
      tiled = dir / "tiled";
      std::filesystem::create_directories(*tiled);
      convert_test::write_tiff((*tiled / "t-tiled.tif").string(), *tiled_copy);
    }
    h.emplace(tiled, 2, ServerArgs{});
    p.emplace(engine_probe{*h});
    h->load_state(dir);
  }
};

// A slice narrower or shorter than the first ends before some cubes start:
// their part of the cube stays zero, the rest of the slice is read.
TEST(EngineSlices, SliceEndingBeforeTheCube) {
  struct row {
    const char* what;
    convert_test::tiff_params last;
    job_id id;
  } const rows[] = {
      {"shorter, strips of 20 rows", {.width = 64, .height = 30, .rows_per_strip = 20}, cube(0, 32, 6)},
      {"narrower, tiles of 32", {.width = 40, .height = 48, .tile_w = 32, .tile_h = 32}, cube(48, 0, 6)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    odd_slice_folder f(r.last);
    f.p->add_needed(r.id);
    ASSERT_EQ(f.p->find(0).id, r.id);
    for (std::uint32_t zz : {6u, 8u}) f.p->read_slice(r.id, zz);
    const std::vector<std::uint8_t>& cube = f.p->jobs().at(r.id)->buffer;
    ASSERT_EQ(cube.size(), 16u * 16 * 3);
    const convert_test::tiff_params first{.width = 64, .height = 48, .rows_per_strip = 16, .pages = 8};
    std::size_t differ = 0;
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 16; ++x)
        differ += cube[y * 16 + x] != convert_test::sample_value(first, r.id.x + x, r.id.y + y, 0, 6);
    EXPECT_EQ(differ, 0u);
    EXPECT_TRUE(std::all_of(cube.begin() + 2 * 16 * 16, cube.end(), [](std::uint8_t v) { return v == 0; }));
  }
}

// The sweep of a slice with a tiled copy takes the source tile size from
// the copy's description; one without a tile height gives no tile grid.
TEST(EngineSlices, SweepOfATiledCopyByItsDescription) {
  struct row {
    const char* description;
    bool fed;
  } const rows[] = {
      {"64:16:0x00000000", true},  // the source's strips of 16 rows
      {"64", false},
      {"64:", false},
      {"64:0", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    const convert_test::tiff_params copy{.width = 64, .height = 48, .tile_w = 32, .tile_h = 32,
                                         .description = r.description};
    odd_slice_folder f({.width = 64, .height = 48, .rows_per_strip = 16}, &copy);
    ASSERT_FALSE(f.h->slices[8].tiled_path.empty());
    f.p->sweep(8);
    EXPECT_EQ(f.h->accumulator->finished(8), r.fed);
  }
}

// A slice replaced after the preparation by one of another sample format
// is refused by its sweep before anything of it reaches the accumulator.
TEST(EngineSlices, SweepRefusesAnotherSampleFormat) {
  using P = convert_test::tiff_params;
  struct row {
    const char* what;
    P stack, replaced;
    bool tiled_copy;
    const char* error;
  } const rows[] = {
      {"16-bit stack, 8-bit slice", {.width = 64, .height = 48, .bps = 16, .rows_per_strip = 16},
       {.width = 64, .height = 48, .rows_per_strip = 16}, false,
       "Inconsistant number of bits per channel among slices."},
      {"3 channels, 1 channel", {.width = 64, .height = 48, .spp = 3, .rows_per_strip = 16},
       {.width = 64, .height = 48, .rows_per_strip = 16}, false, "Inconsistant number of spp among slices."},
      {"8-bit stack, 16-bit slice", {.width = 64, .height = 48, .rows_per_strip = 16},
       {.width = 64, .height = 48, .bps = 16, .rows_per_strip = 16}, false,
       "Inconsistant number of bits per channel among slices."},
      {"16-bit stack, 8-bit tiled copy", {.width = 64, .height = 48, .bps = 16, .rows_per_strip = 16},
       {.width = 64, .height = 48, .tile_w = 32, .tile_h = 32, .description = "64:16:0x00000000"}, true,
       "Inconsistant number of bits per channel among slices."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    P last = r.stack;
    last.pages = 1;
    odd_slice_folder f(last, r.tiled_copy ? &r.replaced : nullptr, r.stack);
    if (!r.tiled_copy) convert_test::write_tiff((f.dir / "t.tif").string(), r.replaced);
    try {
      f.p->sweep(8);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
    EXPECT_FALSE(f.h->accumulator->finished(8));
  }
}

// A file at the place of a slice's tiled copy that is not tiled ends the
// cube read and the sweep with its name.
TEST(EngineSlices, UntiledFileAtTheTiledCopysPlace) {
  const convert_test::tiff_params strips{.width = 64, .height = 48, .rows_per_strip = 16};
  odd_slice_folder f(strips, &strips);
  const std::string expected = "the tiled copy " + f.h->slices[8].tiled_path.string() + " is not tiled";
  const job_id id = cube(0, 0, 6);
  f.p->add_needed(id);
  ASSERT_EQ(f.p->find(0).id, id);
  for (int sweep = 0; sweep < 2; ++sweep) {
    try {
      if (sweep) f.p->sweep(8);
      else f.p->read_slice(id, 8);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

}  // namespace
}  // namespace tulk::convert
