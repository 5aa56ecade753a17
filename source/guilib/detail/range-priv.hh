// The range widget's private part: its form and the links to an attached
// slave (whose widgets it does not own).
#pragma once

#include "guilib/range-widget.hh"
#include "ui_range_widget.h"

#include <QAbstractButton>
#include <QMetaObject>
#include <QSlider>

#include <array>

namespace tulk {

struct range_widget::PRIV {
  explicit PRIV(range_widget& w) : self(w) {}

  // Breaks the four links; strict: throws "failed to disconnect" when one
  // cannot be broken (destructors pass false and go on).
  void detach(bool strict);
  void attach(range_widget_slave& s);

  range_widget& self;
  Ui_range_widget ui;
  range_widget_slave* slave = nullptr;
  QSlider* slave_slider0 = nullptr;
  QSlider* slave_slider1 = nullptr;
  QAbstractButton* slave_shrink = nullptr;
  QAbstractButton* slave_reset = nullptr;
  std::array<QMetaObject::Connection, 4> links;
};

}  // namespace tulk
