/*
 * Keeps a lower and an upper value within a minimum and maximum, shown in two text fields and two
 * sliders and mirrored on an attached slave. Fields, sliders and set_state() all change the same
 * four numbers and two slider positions, then bring the other controls up to date with their
 * signals blocked, so that no change runs in a circle. A typed value outside the range widens it,
 * and a bound moved past the other drags it along. Edits by hand and reset emit changed();
 * set_state() and shrink do not.
 */
#include "guilib/range-widget.hh"

#include "guilib/detail/range-priv.hh"

#include <QDoubleValidator>
#include <QLineEdit>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace tulk {
namespace {

constexpr int kSteps = 1000;

int clamp_pos(int p) { return std::clamp(p, 0, kSteps); }

void put_slider(QSlider* slider, int p) {
  // The slave's slider pointers are null while none is linked.
  if (!slider) return;
  const QSignalBlocker quiet(slider);
  slider->setValue(clamp_pos(p));
}

}  // namespace

range_widget::range_widget(QWidget* parent) : QWidget(parent), _priv(std::make_unique<PRIV>(*this)) {
  Ui_range_widget& ui = _priv->ui;
  ui.setupUi(this);
  for (QSlider* slider : {ui.slider0, ui.slider1}) {
    // setRange() may alter the value, which would emit valueChanged during construction.
    const QSignalBlocker quiet(slider);
    slider->setRange(0, kSteps);
  }
  put_slider(ui.slider0, 0);
  put_slider(ui.slider1, kSteps);
  write_field(*ui.line0, 0);
  write_field(*ui.line1, 1);
  auto* numbers = new QDoubleValidator(this);  // a Qt child of the widget
  // The fields read numbers in the C form, as toDouble does.
  QLocale c = QLocale::c();
  c.setNumberOptions(QLocale::RejectGroupSeparator);
  numbers->setLocale(c);
  ui.line0->setValidator(numbers);
  ui.line1->setValidator(numbers);
}

range_widget::~range_widget() {
  // The slave's _master points into _priv, so it must be cleared before _priv is freed.
  if (range_widget_slave* slave = _priv->slave) {
    _priv->detach(false);
    slave->_master = nullptr;
  }
}

// Maps a value to the nearest slider step: in the range 2..6 the value 3 gives (3 - 2) * 1000 / 4
// = 250. Values outside end at 0 or 1000.
int range_widget::position(double v) const {
  const double span = _max - _min;
  // Written as a negation so that a NaN span is caught along with an empty one.
  if (!(span > 0)) return 0;
  const double x = (v - _min) * kSteps / span;
  // clamp() would pass a NaN on, and lround() has no defined result for it.
  if (std::isnan(x)) return 0;
  return static_cast<int>(std::lround(std::clamp(x, 0.0, static_cast<double>(kSteps))));
}

// The inverse of position(), but only to the step: in 2..6, step 250 gives 3, while 3.001 also
// lands on step 250.
double range_widget::value(int p) const { return (_max - _min) * p / kSteps + _min; }

// Sets both the own and the slave's slider without signals, so the caller must update _lower and
// emit changed() itself.
void range_widget::move_pos0(int p) {
  if (p == _pos0) return;
  _pos0 = p;
  put_slider(_priv->ui.slider0, p);
  put_slider(_priv->slave_slider0, p);
}

void range_widget::move_pos1(int p) {
  if (p == _pos1) return;
  _pos1 = p;
  put_slider(_priv->ui.slider1, p);
  put_slider(_priv->slave_slider1, p);
}

void range_widget::write_field(QLineEdit& field, double v) {
  const QSignalBlocker quiet(&field);
  field.setText(QString::number(v, 'f', 3));
}

void range_widget::update_buttons() {
  // The same tests as the early returns of the two click slots: a button is enabled only when its
  // click would change something.
  const bool shrink = _lower < _upper && (_lower != _min || _upper != _max);
  const bool reset = !(_min == 0 && _max == 1 && _lower == 0 && _upper == 1);
  _priv->ui.shrink->setEnabled(shrink);
  _priv->ui.reset->setEnabled(reset);
  if (_priv->slave_shrink) _priv->slave_shrink->setEnabled(shrink);
  if (_priv->slave_reset) _priv->slave_reset->setEnabled(reset);
}

void range_widget::set_state(const std::array<double, 4>& state) {
  const auto [lower, upper_in, min_in, max_in] = state;
  // Out-of-order input is mended, with lower taking precedence: {5, 3, 0, 4} becomes lower 5,
  // upper 5, minimum 0 and maximum 5.
  const double upper = std::max(lower, upper_in);
  _max = std::max(upper, max_in);
  _min = std::min(lower, min_in);
  // Compared before the assignment, so that a field whose value stays the same keeps its text.
  const bool lower_changed = lower != _lower;
  const bool upper_changed = upper != _upper;
  if (lower_changed) _lower = lower;
  if (upper_changed) _upper = upper;
  if (lower_changed) write_field(*_priv->ui.line0, _lower);
  if (upper_changed) write_field(*_priv->ui.line1, _upper);
  // Needed even with both values unchanged, since a new minimum or maximum shifts their positions.
  move_pos0(position(_lower));
  move_pos1(position(_upper));
  update_buttons();
}

void range_widget::on_line0_editingFinished() {
  const double a = _priv->ui.line0->text().toDouble();
  // editingFinished also comes when the field merely loses the focus; an unchanged number ends
  // here.
  if (a == _lower) return;
  _lower = a;
  // A lower minimum shifts the upper slider although its value stays: with 0..1 and upper 0.5,
  // typing -1 moves it from 500 to 750.
  if (a < _min) {
    _min = a;
    move_pos1(position(_upper));
  } else if (a > _upper) {
    // The maximum must grow before position() is called. With 0..1 and upper 0.5, typing 3 makes
    // the upper value and the maximum 3 and puts both sliders at 1000.
    if (a > _max) _max = a;
    move_pos1(position(a));
    _upper = a;
    write_field(*_priv->ui.line1, a);
  }
  // Comes after the branches because it needs the final range.
  move_pos0(position(a));
  update_buttons();
  emit changed(a, _upper);
}

void range_widget::on_line1_editingFinished() {
  const double a = _priv->ui.line1->text().toDouble();
  if (a == _upper) return;
  _upper = a;
  // Mirrors the lower field: with 0..1 and lower 0.5, typing 2 raises the maximum and moves the
  // lower slider from 500 to 250.
  if (a > _max) {
    _max = a;
    move_pos0(position(_lower));
  } else if (a < _lower) {
    if (a < _min) _min = a;
    move_pos0(position(a));
    _lower = a;
    write_field(*_priv->ui.line0, a);
  }
  move_pos1(position(a));
  update_buttons();
  emit changed(_lower, a);
}

void range_widget::on_slider0_valueChanged(int p) {
  if (p == _pos0) return;
  // Recorded before anything else moves, so a repeated report of the same position stops at the
  // test above.
  _pos0 = p;
  put_slider(_priv->slave_slider0, p);
  slider0_changed(p);
}

void range_widget::on_slider1_valueChanged(int p) {
  if (p == _pos1) return;
  _pos1 = p;
  put_slider(_priv->slave_slider1, p);
  slider1_changed(p);
}

// Like the own slider's slot, but the copy goes the other way, from the slave to the own slider.
void range_widget::slave_slider0_changed(int p) {
  if (p == _pos0) return;
  _pos0 = p;
  put_slider(_priv->ui.slider0, p);
  slider0_changed(p);
}

void range_widget::slave_slider1_changed(int p) {
  if (p == _pos1) return;
  _pos1 = p;
  put_slider(_priv->ui.slider1, p);
  slider1_changed(p);
}

// Shared end of both lower slider paths; the caller has already stored p in _pos0. In 0..1 with
// the upper slider at 400, a move to 700 makes both values 0.7 and takes the upper slider to 700.
void range_widget::slider0_changed(int p) {
  const double v = value(p);
  if (p > _pos1) {  // the lower slider passed the upper one: drag it along
    if (v != _upper) {
      _upper = v;
      write_field(*_priv->ui.line1, v);
    }
    move_pos1(p);
  }
  if (v != _lower) {
    _lower = v;
    write_field(*_priv->ui.line0, v);
  }
  update_buttons();
  emit changed(_lower, _upper);
}

void range_widget::slider1_changed(int p) {
  const double v = value(p);
  // The upper slider fell below the lower one and pulls it down.
  if (p < _pos0) {
    if (v != _lower) {
      _lower = v;
      write_field(*_priv->ui.line0, v);
    }
    move_pos0(p);
  }
  if (v != _upper) {
    _upper = v;
    write_field(*_priv->ui.line1, v);
  }
  update_buttons();
  emit changed(_lower, _upper);
}

void range_widget::on_shrink_clicked(bool) {
  // Equal values would leave an empty range, in which position() gives 0 for everything.
  if (_lower >= _upper) return;
  if (_lower == _min && _upper == _max) return;
  // Zooms in: with 0.2 and 0.6 in 0..1 the sliders go to 0 and 1000, and one step shrinks from
  // 0.001 to 0.0004. The values themselves stay, hence no changed().
  _min = _lower;
  _max = _upper;
  move_pos0(position(_lower));
  move_pos1(position(_upper));
  update_buttons();
}

void range_widget::on_reset_clicked(bool) {
  if (_lower == 0 && _upper == 1 && _min == 0 && _max == 1) return;
  // Noted before the values are overwritten, so only a field whose value differs is rewritten.
  const bool lower_changed = _lower != 0;
  const bool upper_changed = _upper != 1;
  _lower = 0;
  _upper = 1;
  _min = 0;
  _max = 1;
  if (lower_changed) write_field(*_priv->ui.line0, 0);
  if (upper_changed) write_field(*_priv->ui.line1, 1);
  move_pos0(0);
  move_pos1(kSteps);
  update_buttons();
  emit changed(0, 1);
}

}  // namespace tulk
