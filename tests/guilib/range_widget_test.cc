// The range widget and its slave: fields, sliders, Shrink and Reset,
// set_state and the master/slave links.
#include "gui-test.hh"

#include "guilib/application.hh"
#include "guilib/range-widget.hh"

#include <QAbstractButton>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSlider>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

using tulk::range_widget;
using tulk::range_widget_slave;

namespace {

using tulk_gui_test::child;

// A master with its parts and a spy on changed.
struct master {
  // Must come first: the pointers below are looked up in it and the spy connects to it. Being
  // destroyed in reverse order, the spy goes before the widget.
  range_widget w;
  QSlider* s0 = child<QSlider>(w, "slider0");
  QSlider* s1 = child<QSlider>(w, "slider1");
  QLineEdit* line0 = child<QLineEdit>(w, "line0");
  QLineEdit* line1 = child<QLineEdit>(w, "line1");
  QAbstractButton* reset = child<QAbstractButton>(w, "reset");
  QAbstractButton* shrink = child<QAbstractButton>(w, "shrink");
  QSignalSpy changed{&w, &range_widget::changed};

  // Return commits the text, as the widget takes over a typed value only when editing is finished.
  // Text the field's validator refuses never gets in.
  void type(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
  }
  // Same order as the argument of set_state(), so given and resulting states compare directly.
  std::array<double, 4> state() const { return {w.lower(), w.upper(), w.min(), w.max()}; }
  // Arguments of the i-th changed signal, counted from 0: lower, then upper. The spy has to hold
  // more than i signals.
  std::pair<double, double> emitted(int i) const {
    return {changed.at(i).at(0).toDouble(), changed.at(i).at(1).toDouble()};
  }
};

// Has no line edits and no spy: a slave holds no range of its own here, and its effect is read
// from the master it drives.
struct slave {
  range_widget_slave w;
  QSlider* s0 = child<QSlider>(w, "slider0");
  QSlider* s1 = child<QSlider>(w, "slider1");
  QAbstractButton* reset = child<QAbstractButton>(w, "reset");
  QAbstractButton* shrink = child<QAbstractButton>(w, "shrink");
};

using state4 = std::array<double, 4>;

}  // namespace

// The alias is needed because the comma in std::array<double, 4> would split the macro's argument.
// The set_state table uses the type as a column.
Q_DECLARE_METATYPE(state4)

class RangeWidgetTest : public QObject {
  Q_OBJECT

 private slots:
  void fresh_widget() {
    master m;
    QCOMPARE(m.w.objectName(), QStringLiteral("tulk__range_widget"));
    QCOMPARE(m.state(), (state4{0, 1, 0, 1}));
    // Slider positions run from 0 to 1000 across the limits, whatever the limits are.
    QCOMPARE(m.s0->value(), 0);
    QCOMPARE(m.s1->value(), 1000);
    QCOMPARE(m.s0->maximum(), 1000);
    QCOMPARE(m.line0->text(), QStringLiteral("0.000"));
    QCOMPARE(m.line1->text(), QStringLiteral("1.000"));
    // Both buttons are off because neither would change anything: the state is already the unit
    // range, and the range fills its limits.
    QVERIFY(!m.reset->isEnabled());
    QVERIFY(!m.shrink->isEnabled());
  }

  void typing_2_into_the_upper_field_extends_the_limit() {
    master m;
    m.type(m.line1, QStringLiteral("2"));
    // The upper limit follows the value, so 2 is again the end of the scale and the slider stays
    // at 1000.
    QCOMPARE(m.state(), (state4{0, 2, 0, 2}));
    QCOMPARE(m.s0->value(), 0);
    QCOMPARE(m.s1->value(), 1000);
    QVERIFY(!m.shrink->isEnabled());
    QVERIFY(m.reset->isEnabled());
    QCOMPARE(m.changed.size(), 1);
    QCOMPARE(m.emitted(0), std::make_pair(0.0, 2.0));
  }

  void a_lower_value_above_the_upper_one_pulls_it_along() {
    master m;
    m.w.set_state({0, 0.5, 0, 1});
    m.type(m.line0, QStringLiteral("0.8"));
    // The value just typed wins and the other one moves to it, leaving an empty range at 0.8.
    QCOMPARE(m.state(), (state4{0.8, 0.8, 0, 1}));
    QCOMPARE(m.line1->text(), QStringLiteral("0.800"));
    QCOMPARE(m.s0->value(), 800);
    QCOMPARE(m.s1->value(), 800);
    QCOMPARE(m.emitted(0), std::make_pair(0.8, 0.8));
  }

  void a_value_below_the_limits_extends_them() {
    master m;
    m.type(m.line0, QStringLiteral("-1"));
    QCOMPARE(m.state(), (state4{-1, 1, -1, 1}));
    QCOMPARE(m.s0->value(), 0);
    QCOMPARE(m.s1->value(), 1000);
    m.type(m.line1, QStringLiteral("-3"));
    // The upper value -3 pulls the lower one down with it and becomes the new minimum. The maximum
    // stays 1, so both sliders stand at 0.
    QCOMPARE(m.state(), (state4{-3, -3, -3, 1}));
    QCOMPARE(m.line0->text(), QStringLiteral("-3.000"));
    QCOMPARE(m.s0->value(), 0);
    QCOMPARE(m.s1->value(), 0);
    QCOMPARE(m.changed.size(), 2);
  }

  void typing_the_value_a_field_holds_emits_nothing() {
    master m;
    // The comparison is by number and not by text: "0" equals the shown "0.000".
    m.type(m.line0, QStringLiteral("0"));
    m.type(m.line1, QStringLiteral("1.0"));
    QCOMPARE(m.changed.size(), 0);
  }

  void the_fields_refuse_what_is_not_a_number() {
    master m;
    // The field was cleared and "x" does not get in, so Return arrives on an empty field, and the
    // value must survive that too.
    m.type(m.line1, QStringLiteral("x"));
    QCOMPARE(m.changed.size(), 0);
    QCOMPARE(m.w.upper(), 1.0);
  }

  void dragging_the_lower_slider_past_the_upper_one_drags_it_along() {
    master m;
    m.w.set_state({0.1, 0.3, 0, 1});
    // From 0.1 to 0.3 the lower slider goes through 200, 300, 400 and 500. It meets the upper one
    // at 300, and from 400 on pushes it along.
    for (int p = 200; p <= 500; p += 100) m.s0->setValue(p);
    // One signal per step: the slider that is dragged along must not add a signal of its own.
    QCOMPARE(m.changed.size(), 4);
    QCOMPARE(m.emitted(0), std::make_pair(0.2, 0.3));
    QCOMPARE(m.emitted(1), std::make_pair(0.3, 0.3));
    QCOMPARE(m.emitted(3), std::make_pair(0.5, 0.5));
    QCOMPARE(m.s1->value(), 500);
    QCOMPARE(m.line0->text(), QStringLiteral("0.500"));
    QCOMPARE(m.line1->text(), QStringLiteral("0.500"));
    // The other direction: the upper slider at 100 takes the lower one from 500 down with it.
    m.s1->setValue(100);
    QCOMPARE(m.state(), (state4{0.1, 0.1, 0, 1}));
    QCOMPARE(m.s0->value(), 100);
  }

  void shrink_takes_the_range_as_limits_once() {
    master m;
    m.w.set_state({0.2, 0.6, 0, 1});
    QVERIFY(m.shrink->isEnabled());
    m.shrink->click();
    // The limits move to 0.2 and 0.6 while the range stays, so the sliders jump to both ends
    // although no value changed and changed is not emitted.
    QCOMPARE(m.state(), (state4{0.2, 0.6, 0.2, 0.6}));
    QCOMPARE(m.s0->value(), 0);
    QCOMPARE(m.s1->value(), 1000);
    QVERIFY(!m.shrink->isEnabled());
    QCOMPARE(m.changed.size(), 0);
    m.w.set_state({0.3, 0.3, 0.2, 0.6});
    QVERIFY(!m.shrink->isEnabled());  // an empty range is no range to shrink to
  }

  void reset_restores_the_unit_range() {
    master m;
    m.reset->setEnabled(true);  // as a slave's button may still be
    // The state is already the unit range, so even a click that gets through emits nothing.
    m.reset->click();
    QCOMPARE(m.changed.size(), 0);
    m.w.set_state({2, 3, -1, 5});
    QVERIFY(m.reset->isEnabled());
    m.reset->click();
    QCOMPARE(m.state(), (state4{0, 1, 0, 1}));
    QCOMPARE(m.line0->text(), QStringLiteral("0.000"));
    QCOMPARE(m.line1->text(), QStringLiteral("1.000"));
    QCOMPARE(m.s0->value(), 0);
    QCOMPARE(m.s1->value(), 1000);
    QVERIFY(!m.reset->isEnabled());
    QVERIFY(!m.shrink->isEnabled());
    // set_state() emits nothing, so the one signal comes from the reset.
    QCOMPARE(m.changed.size(), 1);
    QCOMPARE(m.emitted(0), std::make_pair(0.0, 1.0));
  }

  void set_state_data() {
    QTest::addColumn<state4>("given");     // lower, upper, min, max
    QTest::addColumn<state4>("expected");  // lower, upper, min, max afterwards
    QTest::addColumn<int>("pos0");
    QTest::addColumn<int>("pos1");
    QTest::newRow("inside the limits") << state4{0.25, 0.5, 0, 1} << state4{0.25, 0.5, 0, 1} << 250 << 500;
    // The lower value wins here: the upper one is raised to 0.7.
    QTest::newRow("lower above upper") << state4{0.7, 0.3, 0, 1} << state4{0.7, 0.7, 0, 1} << 700 << 700;
    QTest::newRow("values outside widen the limits") << state4{-1, 3, 0, 1} << state4{-1, 3, -1, 3} << 0 << 1000;
    // Limits of no width give no scale to divide by, and both positions are 0.
    QTest::newRow("four equal numbers") << state4{5, 5, 5, 5} << state4{5, 5, 5, 5} << 0 << 0;
    // A minimum above the maximum is not swapped; both limits end up at the value 0.5.
    QTest::newRow("limits the wrong way round") << state4{0.5, 0.5, 1, 0} << state4{0.5, 0.5, 0.5, 0.5} << 0 << 0;
    // 10 of 4000 is 2.5 steps, rounded to 3; 20 of 4000 is exactly 5. The values keep their
    // precision and do not snap to the slider steps.
    QTest::newRow("wide limits") << state4{10, 20, 0, 4000} << state4{10, 20, 0, 4000} << 3 << 5;
  }
  void set_state() {
    QFETCH(state4, given);
    QFETCH(state4, expected);
    QFETCH(int, pos0);
    QFETCH(int, pos1);
    master m;
    m.w.set_state(given);
    QCOMPARE(m.state(), expected);
    QCOMPARE(m.s0->value(), pos0);
    QCOMPARE(m.s1->value(), pos1);
    QCOMPARE(m.line0->text(), QString::number(expected[0], 'f', 3));
    QCOMPARE(m.line1->text(), QString::number(expected[1], 'f', 3));
    // A state set by the program is no user change, so listeners are not told.
    QCOMPARE(m.changed.size(), 0);
  }

  void coinciding_limits_keep_positions_in_range() {
    master m;
    m.w.set_state({5, 5, 5, 5});
    // Each position stands for 5 while the limits coincide, so moving the slider cannot change the
    // value.
    m.s1->setValue(700);
    QCOMPARE(m.w.upper(), 5.0);
    // The maximum grows to 6, the limits 5 and 6 give a scale again, and 6 is its end.
    m.type(m.line1, QStringLiteral("6"));
    QCOMPARE(m.s1->value(), 1000);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN compares false with everything, and 1e308 - (-1e308) overflows to infinity. Turning such
    // a quotient into an int is undefined unless it is bounded first, so just the position range
    // is checked.
    for (const state4& s : {state4{nan, 1, 0, 1}, state4{0, 1, nan, nan}, state4{0, 1e308, -1e308, 1e308}}) {
      m.w.set_state(s);
      QVERIFY(m.s0->value() >= 0 && m.s0->value() <= 1000);
      QVERIFY(m.s1->value() >= 0 && m.s1->value() <= 1000);
    }
  }

  void the_slave_mirrors_and_drives_its_master() {
    master m;
    slave s;
    QCOMPARE(s.w.objectName(), QStringLiteral("tulk__range_widget_slave"));
    // Set before the link is made, to show that set_master() copies the current state at once and
    // does not wait for the next change.
    m.w.set_state({0.2, 0.6, 0, 1});
    s.w.set_master(&m.w);
    QCOMPARE(s.s0->value(), 200);
    QCOMPARE(s.s1->value(), 600);
    QVERIFY(s.shrink->isEnabled() && s.reset->isEnabled());
    s.s0->setValue(300);
    QCOMPARE(m.s0->value(), 300);
    QCOMPARE(m.changed.size(), 1);
    QCOMPARE(m.emitted(0), std::make_pair(0.3, 0.6));
    // The slave's slider follows without emitting valueChanged; if it did, the move would be sent
    // back to the master.
    QSignalSpy slave_moves(s.s1, &QSlider::valueChanged);
    m.s1->setValue(900);
    QCOMPARE(s.s1->value(), 900);
    QCOMPARE(slave_moves.size(), 0);
    QCOMPARE(m.changed.size(), 2);
    s.shrink->click();
    // The slave's button acts on the master's state, and the slave then takes its positions from
    // the new limits.
    QCOMPARE(m.state(), (state4{0.3, 0.9, 0.3, 0.9}));
    QCOMPARE(s.s0->value(), 0);
    QCOMPARE(s.s1->value(), 1000);
    QVERIFY(!s.shrink->isEnabled());
    QCOMPARE(s.reset->isEnabled(), m.reset->isEnabled());
    s.reset->click();
    QCOMPARE(m.state(), (state4{0, 1, 0, 1}));
    QVERIFY(!s.reset->isEnabled() && !m.reset->isEnabled());
    // An edit in the master's field reaches the slave as well, not only slider moves: 0.5 of the
    // unit limits is 500.
    m.type(m.line1, QStringLiteral("0.5"));
    QCOMPARE(s.s1->value(), 500);
    QVERIFY(s.shrink->isEnabled() && m.shrink->isEnabled());
  }

  void a_slave_follows_only_its_latest_master() {
    master first, second;
    slave s;
    s.w.set_master(&first.w);
    second.w.set_state({0.4, 0.5, 0, 1});
    // Linking to a new master has to cut both directions to the old one. The checks below move the
    // slave first and then the old master.
    s.w.set_master(&second.w);
    QCOMPARE(s.s0->value(), 400);
    s.s0->setValue(100);
    QCOMPARE(first.changed.size(), 0);
    QCOMPARE(first.s0->value(), 0);
    QCOMPARE(second.s0->value(), 100);
    first.s1->setValue(200);
    QCOMPARE(s.s1->value(), 500);
  }

  void a_second_slave_takes_the_master_from_the_first() {
    master m;
    slave a, b;
    a.w.set_master(&m.w);
    // A master has one slave at a time, so this also unlinks a.
    b.w.set_master(&m.w);
    a.s0->setValue(300);
    QCOMPARE(m.s0->value(), 0);
    b.s0->setValue(300);
    QCOMPARE(m.s0->value(), 300);
    m.s1->setValue(800);
    // The slider keeps the 1000 it mirrored from the fresh master, as the later move to 800 no
    // longer reaches it.
    QCOMPARE(a.s1->value(), 1000);
    QCOMPARE(b.s1->value(), 800);
  }

  void destroying_either_side_detaches_the_other() {
    slave s;
    {
      // Dies at the end of the block while still linked, so the slave must drop its pointer then
      // and not use it in the clicks below.
      master m;
      s.w.set_master(&m.w);
    }
    s.s0->setValue(500);  // reaches no master
    // Enabled by hand because click() on a disabled button does nothing, and the reset path
    // without a master would not run.
    s.reset->setEnabled(true);
    s.reset->click();
    // Declared after s and so destroyed before it: when the test ends, a master goes once more
    // while its slave is linked.
    master m2;
    {
      slave gone;
      gone.w.set_master(&m2.w);
    }
    // The slave is gone, so both a slider move and a set_state() must work without anyone to
    // mirror them.
    m2.s0->setValue(250);
    m2.w.set_state({0.1, 0.9, 0, 1});
    QCOMPARE(m2.s0->value(), 100);
    // A slave that lost its master can be linked again and takes over the state at once: 0.9 gives
    // 900.
    s.w.set_master(&m2.w);
    QCOMPARE(s.s1->value(), 900);
  }
};

TULK_GUI_TEST_MAIN(RangeWidgetTest)
#include "range_widget_test.moc"
