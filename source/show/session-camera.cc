// Session: the orthographic camera and the canvas's mouse input.
#include <algorithm>
#include <cmath>

#include "corelib/print.hh"
#include "corelib/vec3-math.hh"
#include "show/main-window.hh"
#include "show/session.hh"

namespace tulk::show {
namespace {

constexpr double kSqrt3 = 1.7320508075688772;

// The inverses are stored as float; widening them first lets their products be formed in double.
mat4<double> widen(const mat4<float>& m) {
  mat4<double> r;
  for (std::size_t i = 0; i < 16; ++i) r.m[i] = m.m[i];
  return r;
}

// p times m, x, y and z divided by w.
vec3<double> unproject(const mat4<double>& m, double x, double y, double z, double w) {
  const double in[4] = {x, y, z, w};
  double out[4] = {0, 0, 0, 0};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r] += m(r, c) * in[c];
  return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
}

// v must not be zero, or the result is NaN.
vec3<double> unit(const vec3<double>& v) { return v / std::sqrt(dot(v, v)); }

}  // namespace

// Does nothing unless _camera_dirty is set, so whoever changes the centre, radius, direction,
// canvas size or cube has to set it first.
void Session::update_camera() {
  if (!_camera_dirty) return;
  const vec3<double> eye = _radius * _dir;
  print("center: ", _center.x, ",", _center.y, ",", _center.z);
  print("up: ", _up.x, ",", _up.y, ",", _up.z);
  print("eye: ", eye.x, ",", eye.y, ",", eye.z);
  _pos_offset = node_attr(_center.x, _center.y, _center.z).ipos;
  // The view looks at the origin, not at _center. The centre enters separately, through
  // _pos_offset and through tex_of in update_texture_map.
  _mView = mat4<float>::look_at(eye, vec3<double>{0, 0, 0}, _up, &_mView_inv);
  // At least 1, so that a canvas without a size does not cause a division by zero.
  const double w = std::max(1, _gl.width), h = std::max(1, _gl.height);
  // The radius is half the visible width, and hh is half the visible height: a radius of 10 on an
  // 800 by 400 canvas gives hh = 5.
  const double r = _radius, hh = r * h / w;
  _mProj = mat4<float>();
  _mProj(0, 0) = static_cast<float>(1 / r);
  _mProj(1, 1) = static_cast<float>(1 / hh);
  // Together with the -2 below this maps view z of -r/2 to -1, -r to 0 and -3r/2 to 1, so the
  // centre lies in the middle of the depth range.
  _mProj(2, 2) = static_cast<float>(-2 / r);
  _mProj(2, 3) = -2;
  _mProj(3, 3) = 1;
  // The inverse is written out by hand and must change together with _mProj.
  _mProj_inv = mat4<float>();
  _mProj_inv(0, 0) = static_cast<float>(r);
  _mProj_inv(1, 1) = static_cast<float>(hh);
  _mProj_inv(2, 2) = static_cast<float>(-r / 2);
  _mProj_inv(2, 3) = static_cast<float>(-r);
  _mProj_inv(3, 3) = 1;
  // Half a pixel in world units: 10 / 800 = 0.0125, where a pixel covers 20 / 800 = 0.025.
  _thickness = static_cast<float>(r / w);
  if (const cube* c = current_cube()) update_texture_map(*c);
  _camera_dirty = false;
}

// Needs a current channel, as channels count from 1, and inverses already updated for this camera.
void Session::update_texture_map(const cube& c) {
  const cube_info& e = _cube_infos.at(_cur_chan - 1);
  // The step is only ever lowered here; a coarser cube does not raise it again.
  for (double r : e.xform.resolution) _step_base = std::min(_step_base, r);
  // Decided by address, so `c` has to be the member itself and not a copy.
  const bool tiled = &c == &_cube_tiled;
  const auto sizes = c.sizes();
  // The x extent comes from the row stride, which may include padding: 512 bytes of 2-byte voxels
  // make 256 texels.
  const std::array<double, 3> extent{static_cast<double>(c.ystride() / cube_type_bytes(c.type())),
                                     static_cast<double>(sizes[1]), static_cast<double>(sizes[2])};
  // Texture coordinates of a position relative to the camera centre.
  const auto tex_of = [&](double x, double y, double z) {
    const auto voxel = e.xform.to_voxel({x + _center.x, y + _center.y, z + _center.z});
    std::array<double, 3> t{};
    for (std::size_t k = 0; k < 3; ++k) t[k] = (voxel[k] - (tiled ? _cube_tiled_offset[k] : 0)) / extent[k];
    return t;
  };
  mat4<double> map;
  const auto t0 = tex_of(0, 0, 0);
  // The mapping is taken as affine, so the origin and one unit step along each axis define it.
  // Each difference from t0 becomes a column and t0 the translation.
  const std::array<std::array<double, 3>, 3> steps{tex_of(1, 0, 0), tex_of(0, 1, 0), tex_of(0, 0, 1)};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 3; ++j) map(k, j) = steps[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)] - t0[static_cast<std::size_t>(k)];
    map(k, 3) = t0[static_cast<std::size_t>(k)];
  }
  map(3, 3) = 1;
  // Read from right to left: clip space to view space, to a position relative to the centre, to
  // texture coordinates.
  const mat4<double> m = map * widen(_mView_inv) * widen(_mProj_inv);
  for (std::size_t i = 0; i < 16; ++i) _mrTexViewProj.m[i] = static_cast<float>(m.m[i]);
}

void Session::camera_changed(MainWindow* window) {
  _camera_dirty = true;
  update_camera();
  print("update");
  gtk_gl_area_queue_render(main_window_canvas(window));
}

void Session::scroll_event(MainWindow* window, double dy) {
  // The exponential makes equal and opposite steps cancel, as long as the minimum is not reached.
  // One step of dy = 1 enlarges the radius by about 5 percent.
  _radius = std::max(_radius_min, _radius * std::exp(0.05 * dy));
  camera_changed(window);
}

void Session::button_press_event(MainWindow*, std::uint32_t button, double x, double y, bool shift, bool control,
                                 bool single) {
  // Each drag mode saves its starting state here. Motion is then computed from that state and not
  // from the previous event, so errors do not add up.
  switch (_mouse.press(button, x, y, shift, control, single)) {
    case 5:
      _drag_radius = _radius;
      break;
    case 3:
      _drag_dir = _dir;
      _drag_up = _up;
      // Kept for the whole drag, because each motion event rebuilds the live matrices.
      _drag_unproject = widen(_mView_inv) * widen(_mProj_inv);
      break;
    case 4:
      _drag_center = _center;
      _drag_unproject = widen(_mView_inv) * widen(_mProj_inv);
      break;
    default:
      break;
  }
}

void Session::motion_notify_event(MainWindow* window, double x, double y) {
  const double w = std::max(1, _gl.width), h = std::max(1, _gl.height);
  // Pixels become -1 to 1 with y pointing up: on a canvas 800 wide, x = 600 gives 0.5.
  const double nx = 2 * x / w - 1, ny = 1 - 2 * y / h;
  const double nx0 = 2 * _mouse.x / w - 1, ny0 = 1 - 2 * _mouse.y / h;
  switch (_mouse.mode) {
    case 5:
      // Moving 100 pixels down multiplies the starting radius by e, about 2.72.
      _radius = std::max(_radius_min, _drag_radius * std::exp(0.01 * (y - _mouse.y)));
      break;
    case 4:
      // Depth 0 is the plane through the centre, where 0, 0 unprojects to the origin, so the
      // difference comes out as an offset. Start minus current makes the scene follow the pointer.
      _center = _drag_center + unproject(_drag_unproject, nx0 - nx, ny0 - ny, 0, 1);
      break;
    case 3: {
      // Depth -1 lies half a radius in front of the centre, so both vectors run from the centre to
      // points under the pointer, and the angle between them is the turn.
      const vec3<double> u0 = unit(unproject(_drag_unproject, nx0, ny0, -1, 1));
      const vec3<double> u1 = unit(unproject(_drag_unproject, nx, ny, -1, 1));
      // Rounding can push the product slightly past 1, where acos returns NaN.
      const double theta = std::acos(std::clamp(dot(u0, u1), -1.0, 1.0));
      vec3<double> a = cross(u0, u1);
      // Nearly parallel vectors give no usable axis. The nudge keeps unit from dividing by zero.
      if (dot(a, a) < 1e-7) a.x += 0.001;
      a = unit(a);
      // The rotation by -theta about a.
      const double c = std::cos(theta), s = std::sin(theta);
      auto rotate = [&](const vec3<double>& v) {
        const vec3<double> axv = cross(a, v);
        return c * v + (1 - c) * dot(a, v) * a - s * axv;
      };
      // Normalised again so that rounding cannot stretch the vectors.
      _up = unit(rotate(_drag_up));
      _dir = unit(rotate(_drag_dir));
      break;
    }
    default:
      return;
  }
  camera_changed(window);
}

void Session::button_release_event(MainWindow* window, std::uint32_t button, double x, double y) {
  switch (_mouse.release(button, x, y)) {
    case Click::none:
      break;
    case Click::menu:
      print("show menu");
      break;
    case Click::recenter: {
      const double w = std::max(1, _gl.width), h = std::max(1, _gl.height);
      // Goes through view space at depth 0, so the clicked point is taken on the plane through the
      // centre. The second step gives an offset from the old centre.
      const vec3<double> v = unproject(widen(_mProj_inv), 2 * x / w - 1, 1 - 2 * y / h, 0, 1);
      _center = _center + unproject(widen(_mView_inv), v.x, v.y, v.z, 1);
      camera_changed(window);
      break;
    }
    case Click::show:
      show_node(window, pick_node(window, static_cast<int>(x), static_cast<int>(y)));
      break;
    case Click::show_center: {
      const std::int64_t n = pick_node(window, static_cast<int>(x), static_cast<int>(y));
      show_node(window, n);
      // -1 means that no node was hit; the view then stays where it is.
      if (n != -1) {
        if (const auto it = _data.nodes.find(n); it != _data.nodes.end()) _center = it->second.pos;
        camera_changed(window);
      }
      break;
    }
    case Click::reset_radius:
      // Loading writes the extent; until it hands over there is none.
      if (_job_running && !_data.loaded) break;
      // Half the diagonal of a cube with side _extent: 100 gives about 86.6.
      _radius = std::max(_radius_min, _extent * 0.5 * kSqrt3);
      camera_changed(window);
      break;
  }
}

}  // namespace tulk::show
