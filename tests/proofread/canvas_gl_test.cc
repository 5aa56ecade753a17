// The canvas's GL side on a real context (Mesa under Xvfb): the programs
// and their interface, the render targets and their sizes, the path-buffer
// free list, and what the edge and node programs write into the pick
// targets.
#include "gui-test.hh"

#include <QMatrix4x4>
#include <QOpenGLShaderProgram>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "corelib/model.hh"
#include "guilib/application.hh"
#include "proofread/canvas-priv.hh"
#include "proofread/canvas.hh"
#include "proofread/render-target-size.hh"

using namespace tulk::proofread;

namespace {

struct rgba {
  unsigned r, g, b, a;
};

// A canvas shown on its own, its GL set-up done.
class shown_canvas {
 public:
  // The spy attaches before show(), so a ready signal sent while the window comes up is already
  // counted.
  shown_canvas() : canvas(std::make_unique<Canvas>()), spy(canvas.get(), &Canvas::ready) {
    canvas->resize(400, 300);
    canvas->show();
  }
  // Members are destroyed in reverse order, which would take the spy first; the reset makes the
  // canvas go while the spy still exists.
  ~shown_canvas() { canvas.reset(); }
  // The count is looked at first because wait() needs a new signal: if ready had already come,
  // waiting would run into the 10 second limit and report failure.
  bool wait_ready() { return spy.count() > 0 || spy.wait(10000); }
  // Takes the error from the first ready signal. Without a signal it returns an empty code, which
  // looks like success, so wait_ready() has to be checked before, as init() does.
  std::error_code error() const { return spy.count() ? spy.at(0).at(0).value<std::error_code>() : std::error_code(); }
  Canvas::PRIV& priv() { return canvas->priv(); }

  std::unique_ptr<Canvas> canvas;
  QSignalSpy spy;
};

}  // namespace

// Most cases reach through priv() and drive the canvas's own programs and targets by hand, then
// read pixels back. The helpers share the framebuffer binding: begin_edge_pass() binds and clears
// the pick target, a draw follows, and the read functions take their pixel from whatever is still
// bound.
class canvas_gl_test : public QObject {
  Q_OBJECT

  std::unique_ptr<shown_canvas> _c;

  QOpenGLShaderProgram& program(std::size_t index) { return *_c->priv()._shared->programs[index]; }

  unsigned read_uint(GLenum attachment, int x, int y) {
    auto& f = _c->priv()._funcs;
    // The start value survives a read that GL refuses, so a failed read can't pass for a cleared
    // pixel, which is 0.
    unsigned v = 0xdeadbeef;
    f.glReadBuffer(attachment);
    f.glReadPixels(x, y, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_INT, &v);
    return v;
  }
  rgba read_color(int x, int y) {
    auto& f = _c->priv()._funcs;
    std::array<unsigned char, 4> p{};
    f.glReadBuffer(GL_COLOR_ATTACHMENT2);
    f.glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return {p[0], p[1], p[2], p[3]};
  }

  // The pick target bound and cleared, blending off, as the edge pass
  // draws; local coordinates map -1..1 onto the target.
  void begin_edge_pass() {
    Canvas::PRIV& p = _c->priv();
    auto& f = p._funcs;
    f.glBindFramebuffer(GL_FRAMEBUFFER, p.fbo_edges.name());
    f.glViewport(0, 0, p._fb_width, p._fb_height);
    // The first two attachments hold unsigned integers, for which GL leaves glClear undefined;
    // they need the uiv form, while the colour attachment takes the float form.
    const GLuint zero[4] = {0, 0, 0, 0};
    const GLfloat clear[4] = {0, 0, 0, 0};
    f.glClearBufferuiv(GL_COLOR, 0, zero);
    f.glClearBufferuiv(GL_COLOR, 1, zero);
    f.glClearBufferfv(GL_COLOR, 2, clear);
    f.glClear(GL_DEPTH_BUFFER_BIT);
    f.glDisable(GL_BLEND);
    QCOMPARE(f.glGetError(), GLenum(GL_NO_ERROR));
  }
  // Identity view and a unit box as projection, with the integer origin at zero. The program must
  // already be bound. The origin goes through glUniform3i because Qt's setter for three values
  // takes floats, which GL refuses for an integer vector.
  void set_view(QOpenGLShaderProgram& prog, float umpp) {
    QMatrix4x4 proj;
    proj.ortho(-1, 1, -1, 1, -1, 1);
    prog.setUniformValue("mView", QMatrix4x4());
    prog.setUniformValue("mProj", proj);
    prog.setUniformValue("umpp", umpp);
    _c->priv()._funcs.glUniform3i(prog.uniformLocation("p0int"), 0, 0, 0);
  }
  void draw_edge(const std::vector<tulk::node_attr>& points, GLuint idx) {
    Canvas::PRIV& p = _c->priv();
    auto& f = p._funcs;
    QOpenGLShaderProgram& prog = program(PROG_EDGE);
    prog.bind();
    set_view(prog, 0.05f);
    // Qt sets uint uniforms as int, which GL refuses.
    f.glUniform1ui(prog.uniformLocation("idx"), idx);
    prog.setUniformValue("color_edge[0]", QVector4D(0, 0.5f, 1, 1));
    // Borrows the canvas's own path buffer and replaces its contents. No attribute pointers are
    // set here, so the draw depends on the layout kept in that vertex array matching node_attr.
    const PathBuffer& b = p._pbis[static_cast<std::size_t>(p._pbi_path)];
    f.glBindVertexArray(b.vao);
    f.glBindBuffer(GL_ARRAY_BUFFER, b.vbo);
    f.glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(tulk::node_attr)), points.data(),
                   GL_STATIC_DRAW);
    f.glDrawArrays(GL_LINE_STRIP, 0, static_cast<GLsizei>(points.size()));
  }
  // The target pixel at local x (-1..1) on the middle row.
  QPoint at(double x) const {
    // On a target 400 pixels wide, x = -0.25 gives column 150: 0.75 / 2 * 400.
    const Canvas::PRIV& p = _c->priv();
    return {static_cast<int>((x + 1) / 2 * p._fb_width), p._fb_height / 2};
  }

 private Q_SLOTS:
  // Qt Test calls this before each test function and each data row, so every case starts from a
  // fresh canvas with nothing left over from earlier GL calls.
  void init() {
    _c = std::make_unique<shown_canvas>();
    QVERIFY(_c->wait_ready());
    QVERIFY2(!_c->error(), _c->error().message().c_str());
  }
  void cleanup() { _c.reset(); }

  void set_up_builds_programs_targets_and_two_path_buffers() {
    Canvas::PRIV& p = _c->priv();
    QVERIFY(p._gl_ready);
    QCOMPARE(p._shared->init_count, 1);
    for (std::size_t i = 0; i < PROG_SLOTS; ++i) {
      // Slot 1 is expected to stay empty; all other slots must hold a linked program.
      const bool expected = i != 1;
      QCOMPARE(p._shared->programs[i] != nullptr, expected);
      if (expected) QVERIFY(p._shared->programs[i]->isLinked());
    }
    QVERIFY(p._shared->vao != 0 && p._shared->vbo != 0);
    // Set-up takes path buffers 1 and 2 for itself, which is why the free-list test below gets 3
    // from its first call.
    QCOMPARE(p._pbi_box, 1);
    QCOMPARE(p._pbi_path, 2);
    for (RenderTarget* t : {&p.fbo_opaque, &p.fbo_edges, &p.fbo_cubes, &p.fbo_scale}) QVERIFY(t->name() != 0);
    QCOMPARE(p._fb_alloc_width, render_target_alloc(p._fb_width));
    QCOMPARE(p._fb_alloc_height, render_target_alloc(p._fb_height));
  }

  void programs_offer_their_interface_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("attribute");
    QTest::addColumn<int>("location");  // -2: any valid location
    struct row {
      program_index index;
      const char* names;  // blank-separated
    };
    const row uniforms[] = {
        {PROG_EDGE, "mView mProj p0int umpp idx color_edge[0]"},
        {PROG_VERT, "mView mProj center p0int umpp idx nid color"},
        {PROG_LINE2, "mView mProj pixel_size color"},
        {PROG_MESH, "mView mProj pos_offset color"},
        {PROG_MARK, "mView mProj center p0int umpp color"},
        {PROG_VOLUME, "tex3d_cube xfunc_cube mrView mrProj mrTex zparsCube color_volume"},
        {PROG_SORT, "tex_edges_depth tex_edges_color tex_opaque_depth tex_opaque_color tex_volume0_color"},
    };
    // One data row per name, so a missing uniform is reported by itself and doesn't hide the ones
    // after it.
    for (const row& r : uniforms)
      for (const QByteArray& n : QByteArray(r.names).split(' '))
        QTest::newRow(QByteArray::number(int(r.index)) + " " + n) << int(r.index) << n << false << -2;
    const std::tuple<program_index, const char*, int> attributes[] = {
        {PROG_EDGE, "pos", 0}, {PROG_EDGE, "misc", 1}, {PROG_MESH, "pos", 0}, {PROG_MESH, "norm", 1},
        {PROG_VERT, "pos", 0}, {PROG_LINE2, "pos", 0}, {PROG_MARK, "pos", 0},  {PROG_VOLUME, "pos", 0},
        {PROG_SORT, "pos", 0},
    };
    // Attributes, unlike uniforms, are held to exact locations: the vertex arrays are set up apart
    // from the programs, and the shared one feeds both PROG_VERT and PROG_SORT below.
    for (const auto& [index, name, location] : attributes)
      QTest::newRow(QByteArray::number(int(index)) + " in " + name) << int(index) << QByteArray(name) << true << location;
  }
  void programs_offer_their_interface() {
    QFETCH(int, index);
    QFETCH(QByteArray, name);
    QFETCH(bool, attribute);
    QFETCH(int, location);
    _c->canvas->makeCurrent();
    QOpenGLShaderProgram& prog = program(static_cast<std::size_t>(index));
    const int found = attribute ? prog.attributeLocation(name.constData()) : prog.uniformLocation(name.constData());
    // Qt returns -1 for a name the linked program doesn't have, which includes a uniform the
    // shader declares without using. The -2 of the table therefore accepts 0 and up.
    if (location == -2)
      QVERIFY2(found >= 0, name.constData());
    else
      QCOMPARE(found, location);
  }

  void samplers_read_the_units_their_layers_stay_on() {
    _c->canvas->makeCurrent();
    auto& f = _c->priv()._funcs;
    const std::pair<const char*, int> sort_units[] = {{"tex_edges_depth", 8},   {"tex_edges_color", 11},
                                                      {"tex_opaque_depth", 12}, {"tex_opaque_color", 13},
                                                      {"tex_volume0_color", 3}};
    QOpenGLShaderProgram& sort = program(PROG_SORT);
    for (const auto& [name, unit] : sort_units) {
      // Starts at -1, which is no texture unit, so a query that writes nothing fails the
      // comparison.
      GLint v = -1;
      f.glGetUniformiv(sort.programId(), sort.uniformLocation(name), &v);
      QCOMPARE(v, unit);
    }
    GLint v = -1;
    f.glGetUniformiv(program(PROG_VOLUME).programId(), program(PROG_VOLUME).uniformLocation("tex3d_cube"), &v);
    QCOMPARE(v, 1);
  }

  void freed_path_buffers_come_back_newest_first_with_their_names() {
    _c->canvas->makeCurrent();
    Canvas::PRIV& p = _c->priv();
    QCOMPARE(p.createPbi(), 3);
    QCOMPARE(p.createPbi(), 4);
    QCOMPARE(p.createPbi(), 5);
    const GLuint vao3 = p._pbis[3].vao, vao5 = p._pbis[5].vao;
    // Freed in the order 5, 3 and handed out again as 3, 5. The vertex array names must be
    // unchanged, which shows the entries are reused and not rebuilt. Size 6 means indices 0 to 5
    // and no growth; with the list empty, the next call appends 6.
    p.freePbi(5);
    p.freePbi(3);
    QCOMPARE(p.createPbi(), 3);
    QCOMPARE(p.createPbi(), 5);
    QCOMPARE(p._pbis[3].vao, vao3);
    QCOMPARE(p._pbis[5].vao, vao5);
    QCOMPARE(p._pbis.size(), std::size_t{6});
    QCOMPARE(p.createPbi(), 6);
    QVERIFY(p._pbis[6].vao != 0);
  }

  void render_targets_follow_size_and_scale() {
    Canvas& c = *_c->canvas;
    Canvas::PRIV& p = _c->priv();
    // The widths in the table count device pixels, so they hold for a ratio of 1 alone.
    QCOMPARE(c.devicePixelRatio(), 1);
    // Ratio 1, scale factor 0: 800 -> 900 reallocates to 960, 840 keeps
    // it, 830 reallocates to 880; scale factor 1 halves the target.
    const std::array<std::tuple<int, int, int, int>, 5> steps{{
        {800, 0, 800, 864},
        {900, 0, 900, 960},
        {840, 0, 840, 960},
        {830, 0, 830, 880},
        {830, 1, 415, 464},
    }};
    // Each step builds on the one before: width 840 finds 960 allocated because 900 came first, so
    // the rows can't be reordered. The comparisons retry because the new size may take effect
    // during later event handling.
    for (const auto& [width, scale, target, alloc] : steps) {
      c.resize(width, 300);
      c.set_scale_factor(scale);
      c.apply_changes_stage1();
      QTRY_COMPARE(p._fb_width, target);
      QTRY_COMPARE(p._fb_alloc_width, alloc);
    }
  }

  void a_frame_without_model_is_blank() {
    const QImage frame = _c->canvas->grabFramebuffer();
    QVERIFY(!frame.isNull());
    for (const QPoint pt : {QPoint(0, 0), QPoint(200, 150), QPoint(399, 299)}) QCOMPARE(frame.pixelColor(pt), QColor(Qt::black));
  }

  void a_gl_error_while_painting_is_printed_once_and_the_frame_stays_blank() {
    Canvas& c = *_c->canvas;
    tulk_gui_test::stderr_capture capture;
    for (int frame = 0; frame < 2; ++frame) {
      // The error has to land in the canvas's own context, so that context is made current before
      // the bad call.
      c.makeCurrent();
      _c->priv()._funcs.glEnable(0xffff);  // leaves GL_INVALID_ENUM pending
      const QImage image = c.grabFramebuffer();
      QCOMPARE(image.pixelColor(200, 150), QColor(Qt::black));
    }
    int reports = 0;
    // Both frames had an error pending but one report is expected in total. Lines without the
    // prefix are ignored, and 1280 is GL_INVALID_ENUM in decimal.
    for (const std::string& line : tulk_gui_test::debug_texts(capture.take()))
      if (line.starts_with("canvas paint: ")) {
        ++reports;
        QVERIFY2(line.ends_with(": GL Error 1280"), line.c_str());
      }
    QCOMPARE(reports, 1);
    QVERIFY(_c->priv()._gl_ready);
  }

  void moving_to_another_top_level_keeps_objects_and_sends_no_second_ready() {
    // The application shares its GL contexts, so the canvas keeps its
    // context, its objects and its one ready across top-levels.
    Canvas& c = *_c->canvas;
    QWidget other;
    other.resize(300, 200);
    c.setParent(&other);
    other.show();
    QTRY_VERIFY(c.context() != nullptr && c.isValid());
    QCOMPARE(c.grabFramebuffer().pixelColor(10, 10), QColor(Qt::black));
    Canvas::PRIV& p = _c->priv();
    QVERIFY(p._gl_ready);
    QCOMPARE(p._shared->init_count, 1);
    QVERIFY(p._shared->programs[PROG_EDGE] && p._shared->programs[PROG_EDGE]->isLinked());
    QCOMPARE(p._pbi_box, 1);
    QCOMPARE(p._pbi_path, 2);
    QCOMPARE(_c->spy.count(), 1);
    // A parent widget deletes its children, and this canvas already belongs to a unique_ptr;
    // letting it go here keeps the local window's destructor from deleting it as well.
    c.setParent(nullptr);  // the canvas goes before the other top-level
  }

  void composition_lays_the_nearer_layer_over_the_volume_data() {
    QTest::addColumn<float>("edge_depth");
    QTest::addColumn<QColor>("edge");
    QTest::addColumn<float>("opaque_depth");
    QTest::addColumn<QColor>("opaque");
    QTest::addColumn<QColor>("volume");
    QTest::addColumn<QColor>("expected");
    // Inputs have plain alpha, results are multiplied by it: the volume's green 255 at alpha 128
    // comes out as green 128.
    const QColor blue(0, 0, 255), red(255, 0, 0), half_green(0, 255, 0, 128);
    QTest::newRow("edge nearer") << 0.5f << blue << 1.0f << red << half_green << QColor(0, 0, 255, 255);
    QTest::newRow("opaque nearer") << 0.7f << blue << 0.2f << red << half_green << QColor(255, 0, 0, 255);
    // Depth 1 is the far plane and means the layer drew nothing, so the blue and red stored there
    // must not show.
    QTest::newRow("nothing drawn: the volume alone")
        << 1.0f << blue << 1.0f << red << half_green << QColor(0, 128, 0, 128);
    // The edge gives (0, 0, 128, 128) and lets about half of the volume's (0, 128, 0, 128)
    // through, (0, 64, 0, 64); the sum is (0, 64, 128, 192).
    QTest::newRow("a see-through edge") << 0.3f << QColor(0, 0, 255, 128) << 1.0f << red << half_green
                                        << QColor(0, 64, 128, 192);
  }
  void composition_lays_the_nearer_layer_over_the_volume() {
    QFETCH(float, edge_depth);
    QFETCH(QColor, edge);
    QFETCH(float, opaque_depth);
    QFETCH(QColor, opaque);
    QFETCH(QColor, volume);
    QFETCH(QColor, expected);
    _c->canvas->makeCurrent();
    Canvas::PRIV& p = _c->priv();
    auto& f = p._funcs;
    // Sets a whole layer by clearing, so no geometry is needed. The edge target's colour is its
    // buffer 2, next to the two integer ones; the others use buffer 0.
    auto fill = [&](const RenderTarget& t, GLint color_buffer, const QColor& c, float depth) {
      f.glBindFramebuffer(GL_FRAMEBUFFER, t.name());
      const GLfloat rgba[4] = {float(c.redF()), float(c.greenF()), float(c.blueF()), float(c.alphaF())};
      f.glClearBufferfv(GL_COLOR, color_buffer, rgba);
      f.glClearBufferfv(GL_DEPTH, 0, &depth);
    };
    fill(p.fbo_edges, 2, edge, edge_depth);
    fill(p.fbo_opaque, 0, opaque, opaque_depth);
    fill(p.fbo_cubes, 0, volume, 1.0f);
    f.glBindFramebuffer(GL_FRAMEBUFFER, p.fbo_scale.name());
    f.glViewport(0, 0, p._fb_width, p._fb_height);
    // With blending and depth test off, the shader's output is stored as it is, and whatever the
    // target held before has no influence.
    f.glDisable(GL_BLEND);
    f.glDisable(GL_DEPTH_TEST);
    program(PROG_SORT).bind();
    f.glBindVertexArray(p._shared->vao);
    f.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    QCOMPARE(f.glGetError(), GLenum(GL_NO_ERROR));
    std::array<unsigned char, 4> px{};
    f.glReadBuffer(GL_COLOR_ATTACHMENT0);
    f.glReadPixels(p._fb_width / 2, p._fb_height / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    const QColor got(px[0], px[1], px[2], px[3]);
    // Eight-bit storage and the blend each round, so two steps of difference per channel are
    // allowed.
    for (auto [a, b] : {std::pair{got.red(), expected.red()}, {got.green(), expected.green()},
                        {got.blue(), expected.blue()}, {got.alpha(), expected.alpha()}})
      QVERIFY2(std::abs(a - b) <= 2, qPrintable(got.name(QColor::HexArgb) + " " + expected.name(QColor::HexArgb)));
  }

  void a_node_disc_writes_one_and_the_node_id() {
    _c->canvas->makeCurrent();
    Canvas::PRIV& p = _c->priv();
    begin_edge_pass();
    QOpenGLShaderProgram& prog = program(PROG_VERT);
    prog.bind();
    set_view(prog, 0.01f);
    p._funcs.glUniform1ui(prog.uniformLocation("idx"), 1);
    p._funcs.glUniform1ui(prog.uniformLocation("nid"), 42);
    prog.setUniformValue("color", QVector4D(1, 0, 0, 1));
    // The fourth component is the disc's radius, in units that umpp scales: 10 * 0.01 reaches 0.1
    // from the centre.
    p._funcs.glUniform4i(prog.uniformLocation("center"), 0, 0, 0, 10);
    p._funcs.glBindVertexArray(p._shared->vao);
    p._funcs.glDrawArrays(GL_TRIANGLE_FAN, 100, 32);
    QCOMPARE(p._funcs.glGetError(), GLenum(GL_NO_ERROR));
    const QPoint mid = at(0);
    QCOMPARE(read_uint(GL_COLOR_ATTACHMENT0, mid.x(), mid.y()), 1u);
    QCOMPARE(read_uint(GL_COLOR_ATTACHMENT1, mid.x(), mid.y()), 42u);
    QCOMPARE(read_color(mid.x(), mid.y()).r, 255u);
    // Radius 10 x 0.01: nothing at 0.2.
    const QPoint off = at(0.2);
    QCOMPARE(read_uint(GL_COLOR_ATTACHMENT0, off.x(), off.y()), 0u);
  }

  void an_edge_writes_its_index_and_the_position_along_it_data() {
    QTest::addColumn<bool>("examined");
    QTest::addColumn<double>("x");
    QTest::addColumn<unsigned>("along");
    QTest::addColumn<unsigned>("red");
    QTest::addColumn<unsigned>("blue");
    QTest::addColumn<bool>("faded");
    // The segment runs from -0.5 to 0.5; the second one to 1.
    QTest::newRow("examined, first quarter") << true << -0.25 << 4u << 0u << 255u << false;
    // A segment counts 16 steps, rounded down: x = 0.01 lies 0.51 along the first one, 8.16, so 8.
    // The small offset keeps the sample clear of the step at exactly 8.
    QTest::newRow("examined, middle") << true << 0.01 << 8u << 0u << 255u << false;
    // The second segment runs from 0.5 to 1, so 0.75 is its middle: 16 for the segment passed plus
    // 8.
    QTest::newRow("examined, second segment") << true << 0.75 << 16u + 8u << 0u << 255u << false;
    QTest::newRow("unexamined, near the start") << false << -0.45 << 0u << 255u << 0u << false;
    QTest::newRow("unexamined, middle") << false << 0.01 << 8u << 255u << 0u << true;
  }
  void an_edge_writes_its_index_and_the_position_along_it() {
    QFETCH(bool, examined);
    QFETCH(double, x);
    QFETCH(unsigned, along);
    QFETCH(unsigned, red);
    QFETCH(unsigned, blue);
    QFETCH(bool, faded);
    _c->canvas->makeCurrent();
    begin_edge_pass();
    const tulk::misc_attr flags = examined ? tulk::misc_examined : 0;
    // Positions here are integers with 1024 to the local unit, so -512, 512 and 1024 land at -0.5,
    // 0.5 and 1.
    draw_edge({tulk::node_attr({-512, 0, 0}, flags), tulk::node_attr({512, 0, 0}, flags),
               tulk::node_attr({1024, 0, 0}, flags)},
              7);
    QCOMPARE(_c->priv()._funcs.glGetError(), GLenum(GL_NO_ERROR));
    const QPoint pt = at(x);
    QCOMPARE(read_uint(GL_COLOR_ATTACHMENT0, pt.x(), pt.y()), 7u);
    QCOMPARE(read_uint(GL_COLOR_ATTACHMENT1, pt.x(), pt.y()), along);
    const rgba c = read_color(pt.x(), pt.y());
    QCOMPARE(c.r, red);
    QCOMPARE(c.b, blue);
    // An unexamined edge is opaque near its nodes and thins out between them, below a quarter of
    // full alpha at the middle; an examined one stays opaque along its length.
    QVERIFY2(faded ? c.a < 64 : c.a == 255, QByteArray::number(c.a).constData());
    // Examined edges are twice as wide: 0.05 against 0.025 half-width.
    const QPoint beside(pt.x(), pt.y() + static_cast<int>(0.04 / 2 * _c->priv()._fb_height));
    // The sample lies 0.04 off the axis, between the two half-widths: inside the examined edge,
    // and outside the other, where the cleared 0 must remain.
    QCOMPARE(read_uint(GL_COLOR_ATTACHMENT0, beside.x(), beside.y()), examined ? 7u : 0u);
  }
};

TULK_GUI_TEST_MAIN(canvas_gl_test)

#include "canvas_gl_test.moc"
