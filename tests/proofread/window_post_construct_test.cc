// The wiring once the repository's state is known, on the real window
// without a server: the close-up channel list and contrast, the canvas's
// model, position, zoom and no putative path, the edit mode, and a second
// entry that rebuilds instead of appending.
#include "gui-test.hh"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "guilib/application.hh"
#include "guilib/range-widget.hh"
#include "proofread/canvas.hh"
#include "proofread/window-priv.hh"
#include "proofread/window.hh"

using tulk::proofread::Window;

namespace {

struct window_holder {
  window_holder() : w(new Window()) {}  // Qt ownership: ends itself
  // The QPointer turns null if the window has already ended itself, and deleting null does
  // nothing, so the window is not deleted twice.
  ~window_holder() { delete w.data(); }
  Window::PRIV& priv() { return w->priv(); }
  QPointer<Window> w;
};

tulk::cube_info channel(const char* name, bool pattern) {
  tulk::cube_info c;
  c.name = name;
  c.is_pattern = pattern;
  c.sizes = {100, 200, 50};
  c.cube_sizes = {64, 64, 32};
  // A contrast fraction f stands for the value 100 + f x 1000. The canvas checks below rest on
  // this: 0.1 gives 200 and 0.6 gives 700.
  c.range = {100, 1100};
  c.xform.origin = {10, 0, 0};
  // The first axis is stretched by 2, which shows in the zoom and the centre. The two update calls
  // come after it because they derive their values from the direction.
  c.xform.direction = {2, 0, 0, 0, 1, 0, 0, 0, 1};
  c.xform.update_direction_inv();
  c.xform.update_resolution();
  return c;
}

// A catalog of an overview volume and two tiled channels.
void load_catalog(Window::PRIV& p) {
  // Channels are numbered from 1 in the close-up list, with 0 for none, while these vectors count
  // from 0. So "hd" is channel 2 but has its contrast at _xfunc_states[1].
  p._cube_infos = {channel("overview", false), channel("hd", true), channel("dapi", true)};
  p._xfunc_states = {{0, 1, 0, 1}, {0.1, 0.6, 0, 1}, {0.2, 0.3, 0, 1}};
  p._stage = 2;
  p._tier2 = 3;
}

}  // namespace

class window_post_construct_test : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void the_first_tiled_channel_becomes_the_closeup() {
    window_holder h;
    Window::PRIV& p = h.priv();
    load_catalog(p);
    p.postConstruct();

    QComboBox& select = *p._ui_display.select_closeup;
    QCOMPARE(select.count(), 2);
    QCOMPARE(select.itemText(0), QStringLiteral("hd"));
    QCOMPARE(select.itemData(0).toUInt(), 2u);
    QCOMPARE(select.itemData(1).toUInt(), 3u);
    QCOMPARE(select.currentIndex(), 0);
    QCOMPARE(p._closeup_ch, std::size_t{2});
    QVERIFY(p._ui_display.frame_closeup->isEnabled());

    tulk::range_widget& xfunc = *p._ui_display.xfunc_closeup;
    QVERIFY(xfunc.isEnabled());
    QCOMPARE(xfunc.lower(), 0.1);
    QCOMPARE(xfunc.upper(), 0.6);

    const tulk::proofread::Canvas& c = *p._ui.canvas;
    QCOMPARE(c.model(), &p._model);
    QCOMPARE(c.closeup_sizes()[1], 200u);
    QCOMPARE(c.closeup_xfunc()[0], 200.0);
    QCOMPARE(c.closeup_xfunc()[1], 700.0);
    // 2/3 of the largest 2 x cube size x voxel size: 2 x 64 x 2.
    QCOMPARE(c.closeup_zoom(), 256.0 * 2 / 3);
    // Setting up the canvas does not count as a change on it.
    QCOMPARE(c.changes(), 0u);
  }

  void the_contrast_widget_moves_the_channels_range() {
    window_holder h;
    Window::PRIV& p = h.priv();
    load_catalog(p);
    p.postConstruct();
    // The signal is sent by hand, so this checks what is connected to it: the channel's stored
    // state and the canvas, where 0.25 becomes 100 + 250 = 350.
    Q_EMIT p._ui_display.xfunc_closeup->changed(0.25, 0.5);
    QCOMPARE(p._xfunc_states[1][0], 0.25);
    QCOMPARE(p._xfunc_states[1][1], 0.5);
    QCOMPARE(p._ui.canvas->closeup_xfunc()[0], 350.0);
    QCOMPARE(p._ui.canvas->closeup_xfunc()[1], 600.0);
    QCOMPARE(p._ui.canvas->changes(), 0u);
  }

  void each_closeup_channel_keeps_its_own_contrast() {
    window_holder h;
    Window::PRIV& p = h.priv();
    load_catalog(p);
    p.postConstruct();
    tulk::range_widget& xfunc = *p._ui_display.xfunc_closeup;
    QComboBox& select = *p._ui_display.select_closeup;
    const tulk::proofread::Canvas& c = *p._ui.canvas;
    // "hd" gets a contrast other than its catalog one first. Coming back to it later then tells a
    // kept value, 0.25, from a reloaded one, 0.1.
    Q_EMIT xfunc.changed(0.25, 0.5);

    // Picks "dapi", channel 3. Its stored 0.2 to 0.3 must reach both the widget and the canvas,
    // there as 300 to 400.
    select.setCurrentIndex(1);
    QCOMPARE(p._closeup_ch, std::size_t{3});
    QCOMPARE(xfunc.lower(), 0.2);
    QCOMPARE(xfunc.upper(), 0.3);
    QCOMPARE(c.closeup_xfunc()[0], 300.0);
    QCOMPARE(c.closeup_xfunc()[1], 400.0);

    select.setCurrentIndex(0);
    QCOMPARE(p._closeup_ch, std::size_t{2});
    QCOMPARE(xfunc.lower(), 0.25);
    QCOMPARE(xfunc.upper(), 0.5);
    QCOMPARE(c.closeup_xfunc()[1], 600.0);
    // The signal carries only the lower and upper bound, so the other two values of the state must
    // stay as they were loaded.
    QCOMPARE(p._xfunc_states[1][2], 0.0);
    QCOMPARE(p._xfunc_states[1][3], 1.0);
    QCOMPARE(c.changes(), 0u);
  }

  void without_a_position_it_starts_at_the_channels_centre() {
    window_holder h;
    Window::PRIV& p = h.priv();
    load_catalog(p);
    p.postConstruct();
    // origin + D (sizes / 2) = (10 + 2 x 50, 100, 25).
    QCOMPARE(p._cur_pos.flags, 1u);
    // Positions are held in 1/1024 of a unit, so the centre's 110 becomes 112'640.
    QCOMPARE(p._cur_pos.x, 110 * 1024);
    QCOMPARE(p._cur_pos.y, 100 * 1024);
    QCOMPARE(p._cur_pos.z, 25 * 1024);
    QCOMPARE(p._cur_anchor.link.node, 1u);
    QCOMPARE(p._tgt_anchor.link.node, 4u);
    // No path until the first Connect.
    QVERIFY(p._ui.canvas->path_data().empty());
  }

  void a_set_position_stays() {
    window_holder h;
    Window::PRIV& p = h.priv();
    load_catalog(p);
    // The last value is the flag that marks the position as set; with it, postConstruct must not
    // move to the centre.
    p._cur_pos = {0, 5, 6, 7, 1};
    p.postConstruct();
    QCOMPARE(p._cur_pos.x, 5);
    QCOMPARE(p._ui.canvas->current().z, 7);
  }

  void a_catalog_without_tiled_channels_leaves_the_closeup_off() {
    window_holder h;
    Window::PRIV& p = h.priv();
    p._cube_infos = {channel("overview", false)};
    p._xfunc_states = {{0, 1, 0, 1}};
    p._stage = 1;
    p._tier2 = 2;
    p.postConstruct();
    QCOMPARE(p._ui_display.select_closeup->count(), 0);
    QCOMPARE(p._closeup_ch, std::size_t{0});
    QVERIFY(!p._ui_display.frame_closeup->isEnabled());
    QVERIFY(!p._ui_display.xfunc_closeup->isEnabled());
    // With no close-up channel there is no centre to start from, so the position stays unset.
    QCOMPARE(p._cur_pos.flags, 0u);
    QCOMPARE(p._ui.mode->text(), QStringLiteral("Edit"));
  }

  void a_later_entry_rebuilds_the_list_and_sets_the_mode_again() {
    window_holder h;
    Window::PRIV& p = h.priv();
    load_catalog(p);
    p.postConstruct();
    // Kept to compare with after the second entry, which must reuse the builder and not make
    // another.
    const auto builder = p._cube_builder;
    QVERIFY(builder);
    QCOMPARE(p._ui.mode->text(), QStringLiteral("Proofread"));
    QVERIFY(!p._ui.tracing_connect->isEnabled());
    QVERIFY(p._ui.tracing_end->isEnabled());
    p._stage = 4;
    p.postConstruct();
    // Still the two tiled channels; appending would have made it four.
    QCOMPARE(p._ui_display.select_closeup->count(), 2);
    QCOMPARE(p._cube_builder, builder);  // kept, with its one wait
    QCOMPARE(p._ui.mode->text(), QStringLiteral("Readonly"));
    QVERIFY(!p._ui.tracing_end->isEnabled());
  }
};

TULK_GUI_TEST_MAIN(window_post_construct_test)

#include "window_post_construct_test.moc"
