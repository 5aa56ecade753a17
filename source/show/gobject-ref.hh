// gtk::ref_base2: one owned reference to a GObject (or any type with a
// ref and unref function). Taking a new object sinks its floating
// reference, so the holder owns it either way; the destructor drops the
// reference. Movable, not copyable; use on the GUI thread like the object.
#pragma once

#include <glib-object.h>

#include <utility>

namespace gtk {

template <class T, void (*Unref)(gpointer) = g_object_unref, gpointer (*Ref)(gpointer) = g_object_ref_sink>
class ref_base2 {
 public:
  ref_base2() noexcept = default;
  // Takes over p, sinking a floating reference (a plain one is kept as is).
  explicit ref_base2(T* p) noexcept : _p(p) {
    if (_p && G_IS_OBJECT(_p) && g_object_is_floating(_p)) Ref(_p);
  }
  ~ref_base2() { reset(); }
  ref_base2(ref_base2&& o) noexcept : _p(std::exchange(o._p, nullptr)) {}
  ref_base2& operator=(ref_base2&& o) noexcept {
    if (this != &o) {
      reset();
      _p = std::exchange(o._p, nullptr);
    }
    return *this;
  }
  ref_base2(const ref_base2&) = delete;
  ref_base2& operator=(const ref_base2&) = delete;

  void reset() noexcept {
    if (T* p = std::exchange(_p, nullptr)) Unref(p);
  }
  T* get() const noexcept { return _p; }
  T* operator->() const noexcept { return _p; }
  explicit operator bool() const noexcept { return _p != nullptr; }

 private:
  T* _p = nullptr;
};

}  // namespace gtk
