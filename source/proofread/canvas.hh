// tulk::proofread::Canvas: the proofreader's OpenGL view.
//
// The window and the session push view state in only through the setters;
// each stores its value and raises a change bit (the scale factor only
// when it changes, an empty path or selection only when one was set), and
// the caller runs apply_changes_stage1() before it returns to the event
// loop, which hands the bits to the next frame.
// The canvas reports back through its signals: ready (once, after its
// first GL set-up, with an error code whose message says why when that
// failed; the window starts its session on it), pick_changed and
// selection_changed.
//
//   canvas.set_closeup_zoom(zoom);
//   canvas.set_path_data(std::move(points));
//   canvas.apply_changes_stage1();
//
// GL resources (programs, fixed geometry, render targets, path buffers)
// live in Canvas::PRIV (canvas-priv.hh), made in initializeGL and released
// with the context current when the canvas or its context goes.
//
// With TULK_DEBUG holding the word "fps" (any case) it repaints every
// 10 ms and prints the frame rate about once a second.
//
// Ownership: a Qt child of the window form; the model is the session's and
// must outlive its use here (set_model(nullptr) to drop it).
// Threads: GUI thread only.
// Errors: a failed GL set-up is reported through ready, never thrown; a GL
// error while painting is printed once and the frame left blank; a failure
// in an input handler is printed and the event ends there.
//
// Input: a left drag turns the view about the current position, a click
// picks (pick_changed, then pick_pos()), Alt + left drag selects the
// largest connected stretch under the rectangle (selection_changed), the
// wheel zooms or, in slice mode, steps through the slices.
#pragma once

#include <QElapsedTimer>
#include <QOpenGLWidget>
#include <QTimer>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "corelib/cube.hh"
#include "corelib/model.hh"
#include "fix/position.hh"

Q_DECLARE_METATYPE(std::error_code)

class QScreen;

namespace tulk::proofread {

// True when text holds "fps" as a whole word, in any case.
bool wants_fps(const char* text);

class Canvas : public QOpenGLWidget {
  Q_OBJECT

 public:
  class PRIV;
  using selection = std::vector<std::pair<node_id, node_attr>>;

  // The change bits of the setters, the canvas's own input and the screen.
  enum change : std::uint32_t {
    CHG_CLOSEUP_INFO = 0x1,
    CHG_CLOSEUP_CUBE = 0x2,
    CHG_CLOSEUP_XFUNC = 0x4,
    CHG_MODEL = 0x8,
    CHG_MODEL_CONTENT = 0x10,
    CHG_CURRENT = 0x20,
    CHG_TARGET = 0x40,
    CHG_PATH = 0x100,
    CHG_SCALE = 0x200,
    CHG_SLICE_MODE = 0x400,
    CHG_SLICE_PARS = 0x800,
    CHG_ZOOM = 0x1000,
    CHG_DIRECTIONS = 0x2000,
    CHG_DATA_ONLY = 0x4000,
    CHG_PIXEL_RATIO = 0x8000,
    CHG_SLICE_POS = 0x10000,
    CHG_SELECTION = 0x20000,
    CHG_PICK = 0x40000,
  };

  explicit Canvas(QWidget* parent = nullptr);
  ~Canvas() override;

  void set_closeup_info(const cube_info& info);
  void set_closeup_cube(const cube& block, const std::string& uri, const std::array<std::uint32_t, 3>& offset);
  void set_closeup_xfunc(const std::array<double, 2>& range);
  void set_model(edge_model* model);
  void model_changed() noexcept { _changes |= CHG_MODEL_CONTENT; }
  void set_current(const fix::Position& pos);
  void set_target(const fix::Position& pos);
  void set_path_data(std::vector<node_attr>&& points);
  void set_selection(selection&& nodes);
  void set_scale_factor(int value);
  void set_slice_mode(bool on);
  void set_slice_pars(unsigned shown, unsigned total);
  void set_closeup_zoom(double zoom);
  void set_directions(const std::array<double, 6>& up_and_view);
  void set_data_only(bool on);

  const affine_xform& closeup_xform() const noexcept { return _closeup_xform; }
  const std::array<std::uint32_t, 3>& closeup_sizes() const noexcept { return _closeup_sizes; }
  const std::array<std::uint32_t, 3>& closeup_cube_sizes() const noexcept { return _closeup_cube_sizes; }
  const cube& closeup_cube() const noexcept { return _closeup_cube; }
  const std::string& closeup_uri() const noexcept { return _closeup_uri; }
  const std::array<std::uint32_t, 3>& closeup_offset() const noexcept { return _closeup_offset; }
  const std::array<double, 2>& closeup_xfunc() const noexcept { return _closeup_xfunc; }
  edge_model* model() const noexcept { return _model; }
  const fix::Position& current() const noexcept { return _cur_pos; }
  const fix::Position& target() const noexcept { return _tgt_pos; }
  const fix::Position& pick_pos() const noexcept { return _pick_pos; }
  const std::vector<node_attr>& path_data() const noexcept { return _path_data; }
  const selection& selected_nodes() const noexcept { return _nodes_sel; }
  int scale_factor() const noexcept { return _scale_factor; }
  bool slice_mode() const noexcept { return _slice_mode; }
  unsigned slice_shown() const noexcept { return _slice_pars[0]; }
  unsigned slice_total() const noexcept { return _slice_pars[1]; }
  double closeup_zoom() const noexcept { return _closeup_zoom; }
  const std::array<double, 6>& directions() const noexcept { return _directions; }
  bool data_only() const noexcept { return _data_only; }

  // The change bits raised since the last apply_changes_stage1.
  std::uint32_t changes() const noexcept { return _changes; }
  // Gives each pending bit its immediate effect (zoom clamp, matrices,
  // cursor, ...), hands the bits to the next frame and asks for one when
  // anything visible changed.
  void apply_changes_stage1();
  // Gives back the GPU buffers of edges the model has dropped.
  void edges_removed(const std::vector<std::uint32_t>& ids);

  bool fps_timer_running() const noexcept { return _fps_timer.isActive(); }
  PRIV& priv() noexcept { return *_priv; }

 Q_SIGNALS:
  void pick_changed();
  void selection_changed();
  void ready(std::error_code err);

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private Q_SLOTS:
  void handle_screen_changed(QScreen* screen);

 private:
  void report_ready(std::error_code err);
  void check_context_made();
  void release_gl() noexcept;
  void count_frame();
  void apply_changes();
  void press(QMouseEvent* event);
  void move(QMouseEvent* event);
  void release(QMouseEvent* event);
  void wheel(QWheelEvent* event);
  void print_failure(const char* where, const std::exception& e) const;

  std::unique_ptr<PRIV> _priv;
  affine_xform _closeup_xform;
  std::array<std::uint32_t, 3> _closeup_sizes{};
  std::array<std::uint32_t, 3> _closeup_cube_sizes{};
  cube _closeup_cube;
  std::string _closeup_uri;
  std::array<double, 2> _closeup_xfunc{0, 1};
  std::array<std::uint32_t, 3> _closeup_offset{};
  edge_model* _model = nullptr;
  fix::Position _cur_pos;
  fix::Position _tgt_pos;
  fix::Position _pick_pos;
  std::vector<node_attr> _path_data;
  selection _nodes_sel;
  int _scale_factor = 0;
  bool _slice_mode = false;
  std::array<std::uint32_t, 2> _slice_pars{480, 480};
  double _closeup_zoom = 1;
  std::array<double, 6> _directions{0, -1, 0, 0, 0, -1};
  bool _data_only = false;
  std::uint32_t _changes = 0;

  bool _ready_sent = false;
  bool _paint_failed = false;
  QMetaObject::Connection _context_gone;
  QTimer _fps_timer;
  QElapsedTimer _fps_clock;
  int _frames = 0;
};

}  // namespace tulk::proofread
