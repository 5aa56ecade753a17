// The canvas tests' scene: a 400 x 300 canvas shown on its own with a small
// reconstruction and an image block around the current point (50, 50, 32)
// at zoom 64 (the view 128 units wide), viewed down the z axis.
//
//   structure A: vertices 1 (30, 50) and 6 (70, 50, "state" = "end") with
//                nodes 2-5 between; "error" on node 3 inside the edge
//   structure B: vertices 10 (40, 70) and 12 (60, 70), node 11 between
//   block:       128 x 128 x 64 voxels from the origin, a bright tube along
//                structure A (y 50, z 32) on a dim background
#pragma once

#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "fix/graph/edge-model.hh"
#include "proofread/canvas-priv.hh"
#include "proofread/canvas.hh"

namespace canvas_fixture {

using tulk::edge_model;
using tulk::node_attr;
using tulk::proofread::Canvas;

inline node_attr pt(double x, double y, double z = 32, tulk::misc_attr misc = 3) {
  node_attr a(x, y, z);
  a.misc = misc;
  return a;
}

inline tulk::model_state::edge run(std::vector<std::uint32_t> ids, double x0, double x1, double y) {
  tulk::model_state::edge e;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    e.nodes.push_back(ids[i]);
    e.points.push_back(pt(x0 + (x1 - x0) * static_cast<double>(i) / static_cast<double>(ids.size() - 1), y));
  }
  return e;
}

// The model committed and filtered to a box around everything.
inline void load(edge_model& m, const tulk::model_state& st) {
  std::stringbuf sb;
  QVERIFY(st.save(sb));
  {
    edge_model::loader ld(m);
    QVERIFY(ld.init(sb) != 0);
    QVERIFY(ld.filter(edge_model::bbox{-1000, -1000, -1000, 1000, 1000, 1000}));
  }
  edge_model::updater up(m);
  QVERIFY(up.apply());
}

inline tulk::model_state scene_state() {
  return {1,
          {run({1, 2, 3, 4, 5, 6}, 30, 70, 50), run({10, 11, 12}, 40, 60, 70)},
          {},
          {{6, "state=end"}, {3, "error="}}};
}

constexpr double tube_y = 50, tube_z = 32;

// A block of the type whose voxels near the tube are bright (0.9 of the
// type's range, 0.9 for floats) and 0.05 elsewhere.
inline tulk::cube block(tulk::cube_type t, std::array<std::uint32_t, 3> sizes = {128, 128, 64}) {
  tulk::cube c(t, sizes);
  const double full = t == tulk::cube_type::u8 ? 255 : t == tulk::cube_type::u16 ? 65535 : 1;
  for (std::uint32_t z = 0; z < sizes[2]; ++z)
    for (std::uint32_t y = 0; y < sizes[1]; ++y) {
      char* row = c.data() + z * c.zstride() + y * c.ystride();
      std::memset(row, 0, c.ystride());
      const double d = std::hypot(y + 0.5 - tube_y, z + 0.5 - tube_z);
      const double v = (d < 2.5 ? 0.9 : 0.05) * full;
      for (std::uint32_t x = 0; x < sizes[0]; ++x) {
        if (t == tulk::cube_type::u8) {
          row[x] = static_cast<char>(static_cast<unsigned char>(v));
        } else if (t == tulk::cube_type::u16) {
          const auto u = static_cast<std::uint16_t>(v);
          std::memcpy(row + 2 * x, &u, 2);
        } else if (t == tulk::cube_type::f32) {
          const auto f = static_cast<float>(v);
          std::memcpy(row + 4 * x, &f, 4);
        }
      }
    }
  return c;
}

inline tulk::cube_info info() {
  tulk::cube_info i;
  i.sizes = {128, 128, 64};
  i.cube_sizes = {128, 128, 64};
  i.xform.update_direction_inv();
  i.xform.update_resolution();
  return i;
}

inline tulk::fix::Position at_point(double x, double y, double z) {
  const node_attr a(x, y, z);
  return {0, a.ipos[0], a.ipos[1], a.ipos[2], 1};
}

// A shown canvas with the scene set and painted once.
class scene {
 public:
  explicit scene(bool with_model = true)
      : canvas(std::make_unique<Canvas>()), ready(canvas.get(), &Canvas::ready) {
    if (with_model) load(model, scene_state());
    canvas->resize(400, 300);
    canvas->show();
    if (!QTest::qWaitForWindowExposed(canvas.get())) qWarning("canvas not exposed");
    if (!ready.count()) ready.wait(10000);
    Canvas& c = *canvas;
    c.set_closeup_info(info());
    c.set_closeup_xfunc({0, 1});
    c.set_closeup_cube(block(tulk::cube_type::u16), "test:block", {0, 0, 0});
    c.set_current(at_point(50, 50, 32));
    c.set_closeup_zoom(64);
    if (with_model) c.set_model(&model);
    c.apply_changes_stage1();
  }
  ~scene() { canvas.reset(); }

  Canvas::PRIV& priv() { return canvas->priv(); }
  QImage frame() { return canvas->grabFramebuffer(); }

  // The widget pixel a world point is drawn at, with the canvas's view.
  QPoint pixel_of(double x, double y, double z = 32) {
    Canvas::PRIV& p = priv();
    const QVector3D ndc = (p._matrices.proj * p._matrices.view).map(p.toLocal(node_attr(x, y, z)));
    return {static_cast<int>(std::floor((ndc.x() + 1) / 2 * canvas->width())),
            static_cast<int>(std::floor((1 - ndc.y()) / 2 * canvas->height()))};
  }

  edge_model model;
  std::unique_ptr<Canvas> canvas;
  QSignalSpy ready;
};

}  // namespace canvas_fixture
