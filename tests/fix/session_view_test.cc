// The canvas's views against the real server, over the recording
// provider: the global view fetches the global channel's whole image and
// no tiled block, the mixed view fetches the close-up block around the
// current point, going back to the global view fetches nothing, a newly
// chosen channel replaces the view's cube, and Save image writes the cube
// shown exactly as the server holds it (zeros where the block leaves the
// image).
#include <gtest/gtest.h>

#include <filesystem>
#include <zlib.h>

#include "session-testing.hh"
#include "testutil/temp-dir.hh"

namespace {

using namespace fix_testing;
namespace fs = std::filesystem;

// Global G (20 x 12 x 6, voxel 0.5 x 0.5 x 1), close-up C (40 x 24 x 8 in
// cubes of 16 x 16 x 8), global H like G with other voxels.
constexpr const char* kViewCatalog =
    "[G]\nlocation=g.nrrd\nsize=20 12 6\ndirection=0.5 0 0 0 0.5 0 0 0 1\n"
    "[C]\npattern=c/<u$x>_<u$y>_<u$z>.nrrd\nsize=40 24 8\ncubesize=16 16 8\n"
    "[H]\nlocation=h.nrrd\nsize=20 12 6\ndirection=0.5 0 0 0 0.5 0 0 0 1\n";

using voxel_fn = std::uint16_t (*)(std::uint32_t, std::uint32_t, std::uint32_t);
std::uint16_t g_at(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return std::uint16_t(1000 + x + 20 * y + 300 * z); }
std::uint16_t h_at(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return std::uint16_t(9000 + 3 * x + y + 50 * z); }
std::uint16_t c_at(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return std::uint16_t(5 + x + 40 * y + 1000 * z); }

void write_volume(const fs::path& p, std::array<std::uint32_t, 3> sizes, std::array<std::uint32_t, 3> from,
                  voxel_fn at) {
  std::vector<std::uint16_t> v;
  for (std::uint32_t z = 0; z < sizes[2]; ++z)
    for (std::uint32_t y = 0; y < sizes[1]; ++y)
      for (std::uint32_t x = 0; x < sizes[0]; ++x) v.push_back(at(from[0] + x, from[1] + y, from[2] + z));
  fs::create_directories(p.parent_path());
  tulk::nrrd_output::save_impl(p.string(), v.data(), tulk::cube_type::u16, sizes);
}

// The header lines and the voxels of a gzip NRRD file.
std::pair<std::vector<std::string>, std::vector<std::uint16_t>> read_nrrd(const fs::path& p) {
  const std::string all = tulk_test::read_file(p);
  std::vector<std::string> header;
  std::size_t at = 0;
  for (auto nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', at)) {
    std::string line = all.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) break;
    header.push_back(line);
  }
  std::string raw(1 << 22, '\0');
  uLongf n = raw.size();
  z_stream zs{};
  inflateInit2(&zs, 15 + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(all.data() + at));
  zs.avail_in = static_cast<uInt>(all.size() - at);
  zs.next_out = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_out = static_cast<uInt>(n);
  inflate(&zs, Z_FINISH);
  raw.resize(zs.total_out);
  inflateEnd(&zs);
  std::vector<std::uint16_t> v(raw.size() / 2);
  std::memcpy(v.data(), raw.data(), v.size() * 2);
  return {header, v};
}

// What the image shows at a block offset: the channel's voxels inside the
// image, 0 outside.
std::vector<std::uint16_t> expected(std::array<std::uint32_t, 3> sizes, std::array<std::uint32_t, 3> offset,
                                    std::array<std::uint32_t, 3> image, voxel_fn at) {
  std::vector<std::uint16_t> v;
  for (std::uint32_t z = 0; z < sizes[2]; ++z)
    for (std::uint32_t y = 0; y < sizes[1]; ++y)
      for (std::uint32_t x = 0; x < sizes[0]; ++x) {
        const bool inside = offset[0] + x < image[0] && offset[1] + y < image[1] && offset[2] + z < image[2];
        v.push_back(inside ? at(offset[0] + x, offset[1] + y, offset[2] + z) : 0);
      }
  return v;
}

class SessionView : public SessionServer {
 protected:
  // Starts the session as the editor does (the canvas's set-up starts the
  // connection) when canvas is set, else by login alone.
  bool with_canvas() const {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(t->name()).find("Frame") != std::string::npos;
  }
  void SetUp() override {
    srv.write_tables({{"root", 0, kRootPw}}, {{"view", 1}});
    const fs::path data = srv.conf / "DATA";
    tulk_test::write_file(data / "view.catalog", kViewCatalog);
    write_volume(data / "view" / "g.nrrd", {20, 12, 6}, {0, 0, 0}, g_at);
    write_volume(data / "view" / "h.nrrd", {20, 12, 6}, {0, 0, 0}, h_at);
    for (std::uint32_t x : {0u, 16u, 32u})
      for (std::uint32_t y : {0u, 16u}) {
        const std::array<std::uint32_t, 3> size{std::min(16u, 40 - x), std::min(16u, 24 - y), 8};
        write_volume(data / "view" / "c" / (std::to_string(x) + "_" + std::to_string(y) + "_0.nrrd"), size,
                     {x, y, 0}, c_at);
      }
    srv.start();
    make_session("root", kRootPw, "view");
    if (with_canvas())
      on_gui([&] { session->init_opengl(1, 800, 600); });
    else
      login();
    ASSERT_TRUE(wait_loaded()) << calls();
    ASSERT_FALSE(has_box()) << calls();
  }
  bool wait_cube(std::size_t view, const tulk::cube_PRIV::Head* other = nullptr) {
    return loops.run_until([&] {
      const auto& c = session->view_cube(view);
      return c && c.get() != other && !session->cube_loading()[view];
    });
  }
  std::vector<std::uint16_t> voxels_of(const tulk::cube& c) {
    std::vector<std::uint16_t> v;
    tulk::cube_view<const std::uint16_t> view(c);
    for (std::uint32_t z = 0; z < c.sizes()[2]; ++z)
      for (std::uint32_t y = 0; y < c.sizes()[1]; ++y)
        for (std::uint32_t x = 0; x < c.sizes()[0]; ++x) v.push_back(view(x, y, z));
    return v;
  }
  // Saves the image shown; the file's header and voxels.
  std::pair<std::vector<std::string>, std::vector<std::uint16_t>> save(const std::string& name) {
    const std::size_t before = window->count("ui_message|Image saved successfully");
    on_gui([&] { session->save_img((dir / name).string()); });
    EXPECT_TRUE(loops.run_until([&] { return window->count("ui_message|Image saved successfully") > before; }))
        << calls();
    const fs::path file = fs::path(tulk::fix::image_file_name((dir / name).string()));
    EXPECT_TRUE(fs::exists(file)) << file;
    return read_nrrd(file);
  }

  tulk_test::TempDir dir;
};

TEST_F(SessionView, EachViewFetchesWhatItShowsAndSavesIt) {
  // The global view: G's whole image, no tiled block.
  ASSERT_EQ(session->view_mode(), tulk::fix::ViewMode::global);
  ASSERT_TRUE(wait_cube(0)) << calls();
  EXPECT_FALSE(session->view_cube(1));
  EXPECT_EQ(voxels_of(session->view_cube(0)), expected({20, 12, 6}, {0, 0, 0}, {20, 12, 6}, g_at));
  {
    const auto [header, voxels] = save("global");
    ASSERT_GE(header.size(), 2u);
    EXPECT_EQ(header[0], "NRRD0004");
    EXPECT_EQ(header[1], "# Created by Tulk 1.1.0.11");
    EXPECT_EQ(std::count(header.begin(), header.end(), "NRRD0004"), 1);
    EXPECT_NE(std::find(header.begin(), header.end(), "type: uint16"), header.end());
    EXPECT_NE(std::find(header.begin(), header.end(), "encoding: gzip"), header.end());
    EXPECT_NE(std::find(header.begin(), header.end(), "sizes: 20 12 6"), header.end());
    EXPECT_NE(std::find(header.begin(), header.end(), "space directions: (0.5,0,0) (0,0.5,0) (0,0,1)"), header.end());
    for (const auto& l : header) EXPECT_FALSE(l.starts_with("space origin")) << l;
    EXPECT_EQ(voxels, expected({20, 12, 6}, {0, 0, 0}, {20, 12, 6}, g_at));
  }

  // The mixed view: C's block around the current point (the centre of C).
  on_gui([&] { session->activate_closeup_view(); });
  EXPECT_EQ(session->view_mode(), tulk::fix::ViewMode::mixed);
  ASSERT_TRUE(wait_cube(1)) << calls();
  const auto& block = session->view_cube(1);
  const auto sizes = block.sizes();
  EXPECT_EQ(sizes, (std::array<std::uint32_t, 3>{32, 32, 8}));
  const auto offset = session->closeup_offset();
  EXPECT_GT(offset[1] + sizes[1], 24u);  // the block reaches beyond the image
  {
    const auto [header, voxels] = save("block.nrrd");
    EXPECT_NE(std::find(header.begin(), header.end(), "sizes: 32 32 8"), header.end());
    EXPECT_EQ(voxels, expected(sizes, offset, {40, 24, 8}, c_at));
  }

  // Back in the global view the cube loaded before serves: nothing is asked.
  const auto* global_before = session->view_cube(0).get();
  on_gui([&] { session->activate_global_view(); });
  EXPECT_EQ(session->cube_loading(), (std::array<bool, 2>{false, false}));
  loops.settle(std::chrono::milliseconds(300));
  EXPECT_EQ(session->view_cube(0).get(), global_before);

  // Another global channel: G's limits are kept, H is fetched and shown.
  window->range_limits[0] = {0.1, 0.9};
  on_gui([&] { session->select_global_changed(3); });
  EXPECT_EQ(session->global_channel(), 3u);
  EXPECT_EQ(session->xfunc_states()[0], (std::array<double, 4>{0, 1, 0.1, 0.9}));
  EXPECT_TRUE(window->has("ui_set_range|0|0.000000 1.000000 0.000000 1.000000")) << calls();
  ASSERT_TRUE(wait_cube(0, global_before)) << calls();
  EXPECT_EQ(voxels_of(session->view_cube(0)), expected({20, 12, 6}, {0, 0, 0}, {20, 12, 6}, h_at));
  EXPECT_EQ(save("switched").second, expected({20, 12, 6}, {0, 0, 0}, {20, 12, 6}, h_at));
}

TEST_F(SessionView, SavingWithNothingShownDoesNothingAndFailuresAreShown) {
  ASSERT_TRUE(wait_cube(0)) << calls();
  // A folder that does not exist.
  on_gui([&] { session->save_img((dir / "none" / "x.nrrd").string()); });
  EXPECT_TRUE(loops.run_until([&] { return window->has("ui_message|Cannot open file"); })) << calls();
  // The global channel switched off: nothing shown, nothing said.
  on_gui([&] { session->select_global_changed(0); });
  EXPECT_FALSE(session->view_cube(0));
  const std::size_t messages = window->count("ui_message");
  on_gui([&] { session->save_img((dir / "empty.nrrd").string()); });
  loops.settle(std::chrono::milliseconds(300));
  EXPECT_EQ(window->count("ui_message"), messages);
  EXPECT_FALSE(fs::exists(dir / "empty.nrrd"));
  EXPECT_TRUE(window->has("ui_enable_channel|0|0"));
}

// The GL table in the frame after a change: a cube arrived becomes its
// view's texture under the wait cursor, the close-up image's outline goes
// into the line buffer, and a replaced cube's texture is deleted.
TEST_F(SessionView, TheFrameAfterACubeArrivesMakesItsTexture) {
  ASSERT_TRUE(session->canvas_gl_state().ready);
  ASSERT_TRUE(wait_cube(0)) << calls();
  auto& gl = tulk_test::gl_log();
  gl.take();
  const std::size_t cursors = window->count("ui_wait_cursor");
  on_gui([&] { session->canvas_render(); });
  auto log = gl.take();
  const auto has = [&](const std::string& prefix) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  // G's rows are 40 bytes: 20 voxels, no padding.
  EXPECT_TRUE(has("glTexImage3D(GL_TEXTURE_3D, 0, GL_R16, 20, 12, 6, 0, GL_RED, GL_UNSIGNED_SHORT, data)"));
  EXPECT_TRUE(has("glBufferSubData(GL_ARRAY_BUFFER, 32, 384, data)"));
  // The first frame runs every code once: both cube codes, each under the
  // wait cursor, set and restored.
  EXPECT_EQ(window->count("ui_wait_cursor|1"), cursors / 2 + 2);
  EXPECT_EQ(window->count("ui_wait_cursor|0"), cursors / 2 + 2);
  const int global_tex = session->canvas_gl_state().cube_texture[0];
  ASSERT_GT(global_tex, 0);
  const GLuint global_name = session->viewer_shared().textures()[static_cast<std::size_t>(global_tex)].tex;
  // The next frame paints, but uploads no texture or outline again.
  on_gui([&] { session->canvas_render(); });
  log = gl.take();
  EXPECT_FALSE(has("glTexImage3D"));
  EXPECT_FALSE(has("glBufferSubData(GL_ARRAY_BUFFER, 32,"));
  EXPECT_TRUE(has("glDrawArrays(GL_TRIANGLE_STRIP, 0, 4)"));

  on_gui([&] { session->activate_closeup_view(); });
  ASSERT_TRUE(wait_cube(1)) << calls();
  on_gui([&] { session->canvas_render(); });
  log = gl.take();
  EXPECT_TRUE(has("glTexImage3D(GL_TEXTURE_3D, 0, GL_R16, 32, 32, 8, 0, GL_RED, GL_UNSIGNED_SHORT, data)"));
  EXPECT_GT(session->canvas_gl_state().cube_texture[1], 0);

  on_gui([&] { session->activate_global_view(); });
  on_gui([&] { session->select_global_changed(3); });
  on_gui([&] { session->canvas_render(); });  // the dropped cube's texture goes
  log = gl.take();
  EXPECT_TRUE(has("glDeleteTextures(" + std::to_string(global_name) + ")"));
  EXPECT_EQ(session->canvas_gl_state().cube_texture[0], 0);
  ASSERT_TRUE(wait_cube(0)) << calls();
  on_gui([&] { session->canvas_render(); });
  EXPECT_GT(session->canvas_gl_state().cube_texture[0], 0);

  // Half the resolution: the frame after re-sizes the four framebuffers.
  gl.take();
  on_gui([&] { session->change_scale(1); });
  EXPECT_EQ(gl.take(), std::vector<std::string>{});
  on_gui([&] { session->canvas_render(); });
  log = gl.take();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.starts_with("glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 464, 352");
                          }),
            4);
  EXPECT_EQ(session->view_geom().fb.width, 400);
  on_gui([&] { session->deinit_opengl(); });
}

TEST_F(SessionView, ACloseUpChannelSwitchedAwayAndBackIsFetchedAgain) {
  on_gui([&] { session->activate_closeup_view(); });
  ASSERT_TRUE(wait_cube(1)) << calls();
  // Held, so that the block fetched again cannot be given the first one's
  // freed address.
  const tulk::cube first = session->view_cube(1);
  const auto offset = session->closeup_offset();
  window->range_limits[1] = {0.2, 0.8};
  on_gui([&] { session->select_closeup_changed(0); });
  EXPECT_FALSE(session->view_cube(1));
  EXPECT_EQ(session->closeup_offset(), (std::array<std::uint32_t, 3>{0, 0, 0}));
  EXPECT_TRUE(window->has("ui_enable_channel|1|0"));
  EXPECT_EQ(session->xfunc_states()[1], (std::array<double, 4>{0, 1, 0.2, 0.8}));
  // Back: the same block is asked for again, not refused as still held.
  on_gui([&] { session->select_closeup_changed(2); });
  EXPECT_TRUE(window->has("ui_set_range|1|0.000000 1.000000 0.200000 0.800000")) << calls();
  ASSERT_TRUE(wait_cube(1, first.get())) << calls();
  EXPECT_EQ(session->closeup_offset(), offset);
  // (The builder leaves the voxels outside the image unwritten.)
  EXPECT_EQ(voxels_of(tulk::fix::inside_image(session->view_cube(1), {40, 24, 8}, offset)),
            expected(session->view_cube(1).sizes(), offset, {40, 24, 8}, c_at));
}

TEST_F(SessionView, RangesAndSlicesFollowTheWindow) {
  // The close-up range is kept whatever the view.
  on_gui([&] { session->xfunc_closeup_changed(0.25, 0.75); });
  EXPECT_EQ(session->xfunc_states()[1][0], 0.25);
  EXPECT_EQ(session->xfunc_states()[1][1], 0.75);
  // Slices: the other slider follows without a signal.
  on_gui([&] { session->change_total_slices(100); });
  EXPECT_TRUE(window->has("ui_set_slices|0|100"));
  on_gui([&] { session->change_shown_slices(500); });
  EXPECT_TRUE(window->has("ui_set_slices|1|500"));
  // A channel the catalog does not have is not taken.
  on_gui([&] { session->select_global_changed(99); });
  on_gui([&] { session->select_closeup_changed(4); });
  EXPECT_EQ(session->global_channel(), 1u);
  EXPECT_EQ(session->closeup_channel(), 2u);
}

}  // namespace
