/*
 * Draws random curves, places them to suit a label, paints them as tubes into a fine grid and
 * averages the cells into noisy patch voxels. For each patch gen_samples picks a kind, has the
 * place_ functions generate two curves and steer them by their middle point P(0), and calls
 * draw_tube once per grid slot. A Curve remembers the basis values of its last move_to(), which
 * point(), radius() and intensity() read, so each move replaces the position before it. The grid
 * is reused and must be reset between patches, or old tubes would remain.
 */
#include "vivev/train-synth.hh"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "vivev/sample-random.hh"
#include "vivev/trace-interfaces.hh"

namespace tulk::trace {
namespace {

// Steps of the curve parameter when a curve is walked.
constexpr double kStep = 0.005;
constexpr int kSteps = 400;  // t = -1 + i * kStep, i = 0..kSteps
// Grid cells per patch voxel along x, y and z.
constexpr int kDownXY = 2, kDownZ = 6;

double norm(const vec3d& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }
vec3d sub(const vec3d& a, const vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
vec3d scaled(const vec3d& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const vec3d& a, const vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

vec3d normal3(std::normal_distribution<double>& n, std::mt19937& g) { return {n(g), n(g), n(g)}; }

// Each end lies 8 + |w| from the centre, outside the grid.
vec3d draw_end(std::normal_distribution<double>& n, std::mt19937& g) {
  vec3d w;
  double len;
  do {
    w = normal3(n, g);
    len = norm(w);
  } while (len < 0.2);
  return scaled(w, (len + 8) / len);
}

// Computing t from i avoids the drift of repeated addition, so i = 400 gives exactly 1 and stays
// in the range GSL accepts.
double param(int i) { return Curve::kTmin + i * kStep; }

// Every offset of -12..12 cells per axis with its length, nearest first.
struct offset {
  int a, b, c;
  double len;
};

// Sorted by length so that draw_tube can stop at the first offset that is too far. A radius from
// gen() is at most 0.8, so that search ends by 0.9, or 9 cells, inside the 12 covered here.
const std::vector<offset>& neighbourhood() {
  static const std::vector<offset> table = [] {
    std::vector<offset> t;
    t.reserve(25 * 25 * 25);
    for (int a = -12; a <= 12; ++a)
      for (int b = -12; b <= 12; ++b)
        for (int c = -12; c <= 12; ++c)
          t.push_back({a, b, c, SynthGrid::kEdge * std::sqrt(static_cast<double>(a * a + b * b + c * c))});
    std::stable_sort(t.begin(), t.end(), [](const offset& x, const offset& y) { return x.len < y.len; });
    return t;
  }();
  return table;
}

}  // namespace

Curve::Curve() {
  // GSL's default handler aborts; its codes are checked here instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { gsl_set_error_handler_off(); });
  _ws = gsl_bspline_alloc(4, 5);
  _basis = gsl_vector_alloc(4);
  if (_ws == nullptr || _basis == nullptr || gsl_bspline_knots_uniform(kTmin, kTmax, _ws) != GSL_SUCCESS ||
      gsl_bspline_ncoeffs(_ws) != kCoeffs) {
    // The destructor does not run for a constructor that throws, so both are released here.
    if (_basis) gsl_vector_free(_basis);
    if (_ws) gsl_bspline_free(_ws);
    throw std::runtime_error("error init knots");
  }
}

Curve::~Curve() {
  gsl_vector_free(_basis);
  gsl_bspline_free(_ws);
}

void Curve::move_to(double t) {
  if (gsl_bspline_eval_nonzero(t, _basis, &_first, &_last, _ws) != GSL_SUCCESS)
    throw std::runtime_error("error eval bspline");
  _t = t;
}

template <class F>
double Curve::sum(F coeff) const {
  double s = 0;
  for (std::size_t j = _first; j <= _last; ++j) s += gsl_vector_get(_basis, j - _first) * coeff(j);
  return s;
}

vec3d Curve::point() const {
  return {sum([&](std::size_t j) { return _control[j][0]; }), sum([&](std::size_t j) { return _control[j][1]; }),
          sum([&](std::size_t j) { return _control[j][2]; })};
}

double Curve::radius() const {
  return sum([&](std::size_t j) { return _radius[j]; });
}

double Curve::intensity() const {
  return sum([&](std::size_t j) { return _intensity[j]; });
}

void Curve::shift(const vec3d& v) {
  // The basis functions sum to 1 at every t, so adding v to all control points moves the whole
  // curve by v without changing its shape, radius or intensity.
  for (vec3d& p : _control)
    for (int a = 0; a < 3; ++a) p[a] += v[a];
}

void Curve::set(const std::array<vec3d, kCoeffs>& control, double radius, double intensity) {
  _control = control;
  _radius.fill(radius);
  _intensity.fill(intensity);
  _n_gaps = _n_narrowings = 0;
}

bool Curve::within(const std::array<gap, kMaxGaps>& g, std::size_t n, double t) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (std::abs(t - g[i].pos) < g[i].half_width) return true;
  return false;
}

// Half the parameter distance at which the curve leaves a ball of its
// radius (at most 0.5) around P(t0); 0 when it stays inside up to 1.0.
double Curve::half_width(double t0) {
  // Centre and radius are read first because each point_at() below moves the curve's position.
  // Leaving the ball at d = 0.08 gives 0.04; a result of 0 matches no t, as within() compares with
  // <.
  move_to(t0);
  const vec3d p0 = point();
  const double r0 = std::min(0.5, radius());
  for (int i = 0; i < 200; ++i) {
    const double d = i * kStep;
    if (t0 + d < kTmax && norm(sub(point_at(t0 + d), p0)) > r0) return d / 2;
    if (t0 - d > kTmin && norm(sub(point_at(t0 - d), p0)) > r0) return d / 2;
  }
  return 0;
}

std::size_t Curve::draw_gaps(std::array<gap, kMaxGaps>& out, std::mt19937& g) {
  std::poisson_distribution<int> count(1.0);
  // The cap protects the fixed array; a mean of 1 gives no gap at all about 37% of the time.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(count(g)), kMaxGaps);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].pos = 2 * uniform01(g) - 1;
    out[i].half_width = half_width(out[i].pos);
  }
  return n;
}

void Curve::gen(std::mt19937& g) {
  // One distribution per call: the polar method's second value serves the
  // next draw of the same call.
  std::normal_distribution<double> n;
  // tanh bounds both profiles, the radius to 0.2..0.8 and the intensity to 0.4..1, so neither can
  // reach zero or below.
  for (double& r : _radius) r = 0.5 + 0.3 * std::tanh(n(g));
  for (double& v : _intensity) v = 0.7 + 0.3 * std::tanh(n(g));
  const vec3d a = draw_end(n, g);
  vec3d m;
  do m = scaled(normal3(n, g), 5);
  while (norm(m) > 5);
  vec3d b;
  // The ends seen from M at an angle wider than about 45.6 degrees.
  do b = draw_end(n, g);
  while (!(norm(sub(a, m)) * norm(sub(b, m)) * 0.7 > dot(sub(a, m), sub(b, m))));
  const vec3d am = normal3(n, g);
  const vec3d mb = normal3(n, g);
  // At t = 0 control points 2, 3 and 4 weigh 1/6, 2/3 and 1/6, so M mostly decides where the
  // middle of the curve lies, while the random offsets bend each half.
  _control[0] = _control[1] = a;
  for (int k = 0; k < 3; ++k) {
    _control[2][k] = (a[k] + m[k]) / 2 + 2 * am[k];
    _control[4][k] = (m[k] + b[k]) / 2 + 2 * mb[k];
  }
  _control[3] = m;
  _control[5] = _control[6] = b;
  // Gaps and narrowings come last because half_width() evaluates the finished control points and
  // radii.
  _n_gaps = draw_gaps(_gaps, g);
  _n_narrowings = draw_gaps(_narrowings, g);
}

SynthGrid::SynthGrid() : _cells(static_cast<std::size_t>(kCells) * kCells * kCells * 2) { reset(); }

void SynthGrid::reset() { std::fill(_cells.begin(), _cells.end(), slot{0, std::numeric_limits<float>::infinity()}); }

void place_near(Curve& c, double x, std::mt19937& g) {
  c.gen(g);
  const vec3d p0 = c.point_at(0);
  if (norm(p0) <= x) return;
  // Drawing from a cube and rejecting what falls outside the ball spreads u evenly through the
  // ball; the shift then puts P(0) exactly on u.
  vec3d u;
  do
    for (double& v : u) v = (2 * uniform01(g) - 1) * x;
  while (!(norm(u) < x));
  c.shift(sub(u, p0));
}

void place_away(Curve& c, double x, std::mt19937& g) {
  for (;;) {
    c.gen(g);
    const vec3d p0 = c.point_at(0);
    const double len = norm(p0);
    if (len < 0.2) continue;
    // Pushes P(0) outwards by x along its own direction: with x = 1.5 a length of 0.5 becomes 2.
    // Other parts of the curve may still pass close by, so the walk below checks them and a near
    // curve is drawn anew.
    if (len <= x) c.shift(scaled(p0, x / len));
    bool near = false;
    for (int i = 0; i <= kSteps && !near; ++i) near = norm(c.point_at(param(i))) <= x;
    if (!near) return;
  }
}

void place_crossing(Curve& c, Curve& other, double x, std::mt19937& g) {
  place_near(c, x, g);
  vec3d p;
  // The loop ends only if other has such a point, so other must be placed first; after
  // place_near(c1, 1.0, g) its P(0) qualifies. The shift then leaves P(0) of c within x of p.
  do p = other.point_at(uniform01(g) - 0.5);
  while (!(norm(p) < 2.5));
  c.shift(p);
}

void draw_tube(Curve& c, SynthGrid& grid, int slot) {
  const auto& table = neighbourhood();
  for (int i = 0; i <= kSteps; ++i) {
    const double t = param(i);
    c.move_to(t);
    const vec3d p = c.point();
    double radius = c.radius();
    if (c.narrowed(t)) radius /= 4;
    double value = c.intensity();
    if (c.dimmed(t)) value /= 10;
    const int bx = SynthGrid::cell_of(p[0]), by = SynthGrid::cell_of(p[1]), bz = SynthGrid::cell_of(p[2]);
    for (const offset& o : table) {
      if (o.len > radius + SynthGrid::kEdge) break;
      const int x = bx + o.a, y = by + o.b, z = bz + o.c;
      if (x < 0 || y < 0 || z < 0 || x >= SynthGrid::kCells || y >= SynthGrid::kCells || z >= SynthGrid::kCells)
        continue;
      const double d = norm(sub({SynthGrid::centre(x), SynthGrid::centre(y), SynthGrid::centre(z)}, p));
      SynthGrid::slot& s = grid.at(x, y, z, slot);
      // Neighbouring steps cover the same cells, and the nearest curve point wins whatever the
      // order, so a cell takes the intensity of the closest walked point. The infinite starting
      // distance lets the first hit in.
      if (d <= radius && d < s.dist) s = {static_cast<float>(value), static_cast<float>(d)};
    }
  }
}

void gen_samples(std::valarray<float>& patches, std::valarray<float>& labels, std::size_t n, std::mt19937& g) {
  patches.resize(n * kPatchSize, 0.0f);
  labels.resize(n, 0.0f);
  SynthGrid grid;
  std::normal_distribution<double> noise;
  for (std::size_t s = 0; s < n; ++s) {
    if (s > 0) grid.reset();
    Curve c1, c2;
    unsigned kind = g() % 5;
    // Remainders 2, 3 and 4 all become 2, so about three fifths of the patches get label 3 and a
    // fifth each get labels 1 and 2.
    if (kind > 2) kind = 2;
    if (kind == 0) {
      place_away(c1, 1.5, g);
      place_away(c2, 1.5, g);
    } else if (kind == 1) {
      place_near(c1, 1.0, g);
      switch (g() % 3) {
        case 0:
          place_near(c2, 2.5, g);
          break;
        case 1:
          place_crossing(c2, c1, 1.0, g);
          break;
        default:
          place_crossing(c2, c1, 0.1, g);
          break;
      }
    } else {
      place_near(c1, 1.0, g);
      place_away(c2, 3.0, g);
    }
    labels[s] = static_cast<float>(kind + 1);
    draw_tube(c1, grid, 0);
    draw_tube(c2, grid, 1);
    float* out = &patches[s * kPatchSize];
    for (std::uint32_t k = 0; k < kPatchD; ++k)
      for (std::uint32_t j = 0; j < kPatchH; ++j)
        for (std::uint32_t i = 0; i < kPatchW; ++i) {
          double total = 0;
          for (int z = 0; z < kDownZ; ++z)
            for (int y = 0; y < kDownXY; ++y)
              for (int x = 0; x < kDownXY; ++x) {
                const int cx = static_cast<int>(i) * kDownXY + x, cy = static_cast<int>(j) * kDownXY + y;
                const int cz = static_cast<int>(k) * kDownZ + z;
                // Taking the larger slot keeps crossing tubes from adding up to a brighter spot.
                // Each voxel averages 2 * 2 * 6 = 24 cells.
                total += std::max(grid.at(cx, cy, cz, 0).intensity, grid.at(cx, cy, cz, 1).intensity);
              }
          const double mean = total / (kDownXY * kDownXY * kDownZ);
          // The absolute value keeps the noise between 0 and 0.5, so no voxel turns negative;
          // BatchMaker treats negative sample values as an error.
          out[k * kPatchSlice + j * kPatchRow + i] = static_cast<float>(mean + 0.5 * std::tanh(std::abs(noise(g))));
        }
  }
}

}  // namespace tulk::trace
