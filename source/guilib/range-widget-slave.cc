/*
 * Lets a second widget with two sliders and two buttons act as a remote control for a
 * range_widget. set_master() first undoes older pairings on both sides, then copies the master's
 * state and calls attach(), which links the slave's signals to the master's slots. Each side keeps
 * a pointer to the other, so whichever is destroyed first breaks the links.
 */
#include "guilib/detail/range-priv.hh"
#include "guilib/range-widget.hh"
#include "ui_range_widget_slave.h"

#include <QIcon>
#include <QSignalBlocker>

#include <algorithm>
#include <stdexcept>

namespace tulk {
namespace {

void put_slider(QSlider& slider, int p) {
  // Signals are blocked so that a value set by the program is not taken for a move by the user.
  const QSignalBlocker quiet(&slider);
  slider.setValue(std::clamp(p, 0, 1000));
}

// Without the theme's icon (or an SVG renderer for it) a letter keeps the
// button recognisable.
void set_theme_icon(QAbstractButton& button, const char* name, const char* fallback) {
  const QString icon_name = QString::fromLatin1(name);
  const QIcon icon = QIcon::hasThemeIcon(icon_name) ? QIcon::fromTheme(icon_name) : QIcon();
  if (!icon.availableSizes().isEmpty())
    button.setIcon(icon);
  else
    button.setText(QString::fromLatin1(fallback));
}

}  // namespace

range_widget_slave::range_widget_slave(QWidget* parent)
    : QWidget(parent), _ui(std::make_unique<Ui_range_widget_slave>()) {
  _ui->setupUi(this);
  set_theme_icon(*_ui->reset, "zoom-original-symbolic", "R");
  set_theme_icon(*_ui->shrink, "zoom-fit-best-symbolic", "S");
}

range_widget_slave::~range_widget_slave() {
  // Not strict, as an exception must not leave a destructor.
  if (_master) _master->detach(false);
}

// The movement travels over the links made in attach(), so these slots have nothing to do.
void range_widget_slave::on_slider0_valueChanged(int) {}
void range_widget_slave::on_slider1_valueChanged(int) {}

void range_widget_slave::set_master(range_widget* master) {
  range_widget::PRIV& m = *master->_priv;
  // If this slave is already the master's own, old is this object; its _master is then null below,
  // and the pair is simply linked anew.
  if (range_widget_slave* old = m.slave) {
    m.detach(true);
    old->_master = nullptr;
  }
  if (_master) {
    _master->detach(true);
    _master = nullptr;
  }
  _master = &m;
  // The slave takes over the master's positions and button states before the links exist, so
  // pairing changes nothing in the master.
  put_slider(*_ui->slider0, master->_pos0);
  put_slider(*_ui->slider1, master->_pos1);
  _ui->shrink->setEnabled(m.ui.shrink->isEnabled());
  _ui->reset->setEnabled(m.ui.reset->isEnabled());
  m.attach(*this);
}

void range_widget::PRIV::attach(range_widget_slave& s) {
  Ui_range_widget_slave& sui = *s._ui;
  links[0] = QObject::connect(sui.slider0, &QSlider::valueChanged, &self, &range_widget::slave_slider0_changed);
  links[1] = QObject::connect(sui.slider1, &QSlider::valueChanged, &self, &range_widget::slave_slider1_changed);
  links[2] = QObject::connect(sui.shrink, &QAbstractButton::clicked, &self, &range_widget::on_shrink_clicked);
  links[3] = QObject::connect(sui.reset, &QAbstractButton::clicked, &self, &range_widget::on_reset_clicked);
  // A pointer is kept only for a link that was made. Null thus means "not linked", both for
  // detach() and for the master when it updates the slave's controls.
  if (links[0]) slave_slider0 = sui.slider0;
  if (links[1]) slave_slider1 = sui.slider1;
  if (links[2]) slave_shrink = sui.shrink;
  if (links[3]) slave_reset = sui.reset;
  slave = &s;
}

void range_widget::PRIV::detach(bool strict) {
  // The order must match the indexes of links in attach().
  QObject* const kept[4] = {slave_slider0, slave_slider1, slave_shrink, slave_reset};
  bool failed = false;
  for (size_t i = 0; i < links.size(); ++i) {
    if (!kept[i]) continue;
    if (!QObject::disconnect(links[i])) failed = true;
    links[i] = {};
  }
  // Cleared before the throw, so the master has no slave even after a failed strict detach.
  slave_slider0 = slave_slider1 = nullptr;
  slave_shrink = slave_reset = nullptr;
  slave = nullptr;
  if (failed && strict) throw std::runtime_error("failed to disconnect");
}

}  // namespace tulk
