// Range widgets: an interval [lower, upper] inside limits [min, max], such
// as the displayed intensity range of an image channel.
//
// tulk::range_widget shows two sliders (positions 0..1000 within the
// limits), two number fields and the buttons Reset ([0, 1] in [0, 1]) and
// Shrink (limits := range). It emits changed(lower, upper) after a field
// was edited, after every slider move and after Reset changed something;
// set_state and Shrink emit nothing. Fields and limits widen to take what
// is typed; min <= lower <= upper <= max holds for what the widget
// computes, and each position stays within 0..1000 (0 when max <= min).
//
// tulk::range_widget_slave is a compact copy (two sliders, two buttons)
// that mirrors and drives one master at a time (set_master). A master has
// at most one slave; attaching a slave elsewhere, or destroying either
// side, detaches them first.
//
// Ownership: each widget owns its form; master and slave only refer to each
// other. Threads: the GUI thread only. Errors: set_master throws
// std::runtime_error "failed to disconnect" when a link cannot be broken.
#pragma once

#include <QWidget>

#include <array>
#include <memory>

class QLineEdit;
class QSlider;

namespace tulk {

class Ui_range_widget_slave;
class range_widget_slave;

class range_widget : public QWidget {
  Q_OBJECT

 public:
  struct PRIV;

  explicit range_widget(QWidget* parent = nullptr);
  ~range_widget() override;

  // lower, upper, min, max: upper rises to lower, the limits widen to the
  // values. Emits nothing.
  void set_state(const std::array<double, 4>& state);

  double lower() const noexcept { return _lower; }
  double upper() const noexcept { return _upper; }
  double min() const noexcept { return _min; }
  double max() const noexcept { return _max; }

 signals:
  void changed(double low, double up);

 private slots:
  void on_line0_editingFinished();
  void on_line1_editingFinished();
  void on_slider0_valueChanged(int p);
  void on_slider1_valueChanged(int p);
  void on_shrink_clicked(bool checked);
  void on_reset_clicked(bool checked);
  void slave_slider0_changed(int p);
  void slave_slider1_changed(int p);

 private:
  friend class range_widget_slave;

  void slider0_changed(int p);
  void slider1_changed(int p);

  int position(double v) const;
  double value(int p) const;
  // Store a position and move the sliders (own and slave's) when it changed.
  void move_pos0(int p);
  void move_pos1(int p);
  void write_field(QLineEdit& field, double v);
  void update_buttons();

  double _min = 0, _max = 1;
  double _lower = 0, _upper = 1;
  int _pos0 = 0, _pos1 = 1000;
  std::unique_ptr<PRIV> _priv;
};

class range_widget_slave : public QWidget {
  Q_OBJECT

 public:
  explicit range_widget_slave(QWidget* parent = nullptr);
  ~range_widget_slave() override;

  // Follows master (not null) from now on, leaving any earlier one.
  void set_master(range_widget* master);

 private slots:
  void on_slider0_valueChanged(int p);
  void on_slider1_valueChanged(int p);

 private:
  friend class range_widget;

  std::unique_ptr<Ui_range_widget_slave> _ui;
  range_widget::PRIV* _master = nullptr;
};

}  // namespace tulk
