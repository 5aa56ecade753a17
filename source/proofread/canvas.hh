// tulk::proofread::Canvas: the proofreader's OpenGL view.
//
// The window pushes view state in only through the setters; each raises a
// change bit (the scale factor only when it changes), and
// apply_changes_stage1() turns pending bits into a repaint.
// The canvas reports back through its signals: ready (once, after its GL
// set-up, with an error code when that failed), pick_changed and
// selection_changed.
//
// With TULK_DEBUG holding the word "fps" (any case) it repaints every
// 10 ms and prints the frame rate about once a second.
//
// Ownership: a Qt child of the window form. Threads: GUI thread only.
// Errors: a failed GL set-up is reported through ready, never thrown.
#pragma once

#include <QElapsedTimer>
#include <QOpenGLWidget>
#include <QTimer>

#include <cstdint>
#include <system_error>

Q_DECLARE_METATYPE(std::error_code)

namespace tulk::proofread {

// True when text holds "fps" as a whole word, in any case.
bool wants_fps(const char* text);

class Canvas : public QOpenGLWidget {
  Q_OBJECT

 public:
  explicit Canvas(QWidget* parent = nullptr);
  ~Canvas() override;

  void set_scale_factor(int value);
  int scale_factor() const noexcept { return _scale_factor; }
  void set_slice_pars(unsigned shown, unsigned total);
  unsigned slice_shown() const noexcept { return _slice_shown; }
  unsigned slice_total() const noexcept { return _slice_total; }
  void set_slice_mode(bool on);
  bool slice_mode() const noexcept { return _slice_mode; }
  void set_data_only(bool on);
  bool data_only() const noexcept { return _data_only; }

  // The change bits raised since the last apply_changes_stage1.
  std::uint32_t changes() const noexcept { return _changes; }
  void apply_changes_stage1();

  bool fps_timer_running() const noexcept { return _fps_timer.isActive(); }

 Q_SIGNALS:
  void ready(std::error_code err);
  void pick_changed();
  void selection_changed();

 protected:
  void initializeGL() override;
  void paintGL() override;
  void showEvent(QShowEvent* event) override;

 private:
  enum change : std::uint32_t {
    CHG_SCALE = 0x200,
    CHG_SLICE_MODE = 0x400,
    CHG_SLICE_PARS = 0x800,
    CHG_DATA_ONLY = 0x4000,
  };

  void report_ready(std::error_code err);
  void check_context_made();
  void count_frame();

  std::uint32_t _changes = 0;
  int _scale_factor = 0;
  unsigned _slice_shown = 480;
  unsigned _slice_total = 480;
  bool _slice_mode = false;
  bool _data_only = false;
  bool _ready_sent = false;
  bool _gl_ok = false;
  QTimer _fps_timer;
  QElapsedTimer _fps_clock;
  int _frames = 0;
};

}  // namespace tulk::proofread
