// Session: meshes, read on the worker pool and shown from the next frame.
#include <boost/asio/post.hpp>

#include <exception>

#include "show/main-window.hh"
#include "show/mesh-load.hh"
#include "show/session.hh"

namespace tulk::show {

// The file is read on the pool because reading may take long; an exception cannot cross to the GUI
// thread by itself, so it travels as an exception_ptr and reaches done.
void Session::load_mesh_async(const std::string& file, std::array<float, 4> color,
                              std::function<void(std::exception_ptr)> done) {
  auto self = shared_from_this();
  boost::asio::post(context().thread_pool(), [self, file, color, done = std::move(done)]() mutable {
    auto data = std::make_shared<MeshData>();
    std::exception_ptr error;
    try {
      *data = load_mesh(file);
    } catch (...) {
      error = std::current_exception();
    }
    // The mesh list changes in this GUI step and not on the pool, so it cannot change under a
    // frame being drawn.
    self->context().main_context().post([self, data, color, error, done = std::move(done)] {
      MainWindow* window = self->window_ref();
      if (window && !error) {
        Mesh& m = self->_gl.meshes.emplace_back();
        m.color = color;
        m.vertices = std::move(data->first);
        m.indices = std::move(data->second);
        self->_gl.meshes_changed = true;
      }
      // The reference goes before done runs, so a callback that needs the window takes its own
      // with window_ref.
      if (window) g_object_unref(window);
      done(error);
    });
  });
}

void Session::clear_meshes(MainWindow* window) {
  GtkGLArea* canvas = main_window_canvas(window);
  // GL names are released in whichever context is current, hence the canvas's context is selected
  // first.
  if (gtk_widget_get_realized(GTK_WIDGET(canvas))) gtk_gl_area_make_current(canvas);
  // Unrealized, the arrays hold no names: nothing is released in GL.
  _gl.clear_meshes();
}

}  // namespace tulk::show
