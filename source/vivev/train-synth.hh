// Synthetic training patches: random tubes (cubic B-spline curves with a
// radius and an intensity profile, narrowings and dim gaps) drawn into a
// fine grid and averaged down to the patch geometry.
//
// Units: a patch voxel is 0.2 x 0.2 x 0.6, the patch centre is the origin.
// The grid has 96^3 cells of edge 0.1 centred on the origin (cell x has its
// centre at (x - 47.5) * 0.1), one slot per curve holding an intensity and
// the distance of the curve point it came from.
//
// Labels: 1 no tube near the centre, 2 two tubes near it, 3 exactly one
// through it. Patches are not scaled (the trainer's perturb scales them).
//
// A Curve owns a GSL B-spline workspace (std::runtime_error "error init
// knots" or "error eval bspline" when GSL refuses). Objects are per thread;
// the functions share only constant tables.
#pragma once

#include <gsl/gsl_bspline.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <valarray>
#include <vector>

namespace tulk::trace {

using vec3d = std::array<double, 3>;

class Curve {
 public:
  static constexpr std::size_t kCoeffs = 7;  // order 4 over 5 breakpoints
  static constexpr std::size_t kMaxGaps = 5;
  static constexpr double kTmin = -1, kTmax = 1;

  struct gap {
    double pos;
    double half_width;
  };

  Curve();
  ~Curve();
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  // A whole new random curve.
  void gen(std::mt19937& g);
  // Evaluates the nonzero basis functions at t; point(), radius() and
  // intensity() then give the values there.
  void move_to(double t);
  vec3d point() const;
  double radius() const;
  double intensity() const;
  double t() const noexcept { return _t; }
  vec3d point_at(double t) {
    move_to(t);
    return point();
  }

  // Adds v to every control point.
  void shift(const vec3d& v);
  // Whether t lies within a narrowing (radius / 4) or a dim gap
  // (intensity / 10).
  bool narrowed(double t) const noexcept { return within(_narrowings, _n_narrowings, t); }
  bool dimmed(double t) const noexcept { return within(_gaps, _n_gaps, t); }

  // For tests: set the profiles and control points directly.
  void set(const std::array<vec3d, kCoeffs>& control, double radius, double intensity);

 private:
  static bool within(const std::array<gap, kMaxGaps>& g, std::size_t n, double t) noexcept;
  template <class F>
  double sum(F coeff) const;
  double half_width(double t0);
  std::size_t draw_gaps(std::array<gap, kMaxGaps>& out, std::mt19937& g);

  gsl_bspline_workspace* _ws = nullptr;
  gsl_vector* _basis = nullptr;
  std::array<double, kCoeffs> _radius{};
  std::array<gap, kMaxGaps> _narrowings{};
  std::size_t _n_narrowings = 0;
  std::array<double, kCoeffs> _intensity{};
  std::array<gap, kMaxGaps> _gaps{};
  std::size_t _n_gaps = 0;
  std::array<vec3d, kCoeffs> _control{};
  std::size_t _first = 0, _last = 0;  // nonzero basis functions
  double _t = 0;
};

// The rasterisation grid of two curves.
class SynthGrid {
 public:
  static constexpr int kCells = 96;
  static constexpr double kEdge = 0.1;

  struct slot {
    float intensity;
    float dist;
  };

  SynthGrid();
  // Every slot: intensity 0, distance infinity.
  void reset();
  static double centre(int cell) noexcept { return (cell - kCells / 2 + 0.5) * kEdge; }
  // The cell of a coordinate, possibly outside 0..95.
  static int cell_of(double v) noexcept { return static_cast<int>(v / kEdge + 0.5 + kCells / 2); }
  slot& at(int x, int y, int z, int s) noexcept {
    return _cells[(static_cast<std::size_t>(z) * kCells * kCells + static_cast<std::size_t>(y) * kCells + x) * 2 + s];
  }
  const slot& at(int x, int y, int z, int s) const noexcept { return const_cast<SynthGrid*>(this)->at(x, y, z, s); }

 private:
  std::vector<slot> _cells;
};

// Generates c and moves it so that P(0) lies within x of the centre.
void place_near(Curve& c, double x, std::mt19937& g);
// Generates c until no point of it comes within x of the centre.
void place_away(Curve& c, double x, std::mt19937& g);
// place_near(c, x), then shifts c by a point of other within 2.5 of the
// centre (parameter in [-0.5, 0.5)).
void place_crossing(Curve& c, Curve& other, double x, std::mt19937& g);
// Rasterises c into the grid's slot (0 or 1).
void draw_tube(Curve& c, SynthGrid& grid, int slot);

// N patches (N x 36864 values) and their labels (1, 2 or 3).
void gen_samples(std::valarray<float>& patches, std::valarray<float>& labels, std::size_t n, std::mt19937& g);

}  // namespace tulk::trace
