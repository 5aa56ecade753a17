/*
 * Turns the tree into one segment per node, from its parent to itself, with a box of the voxels it
 * can reach. Each slice then draws the segments whose box crosses it into a float signal, and adds
 * background and noise before rounding to 16 bits. Slices share only the segments and the seed, so
 * they do not depend on one another.
 */
#include "demo/tube-render.hh"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tulk::demo {
namespace {

// The blur's stretch along z; a tube reaches this many radii sideways.
constexpr double kZStretch = 1.6;
// At 2.5 radii the Gaussian is down to exp(-6.25), about 0.002, or under 5 of a peak of 2400, so
// cutting there hardly shows.
constexpr double kReach = 2.5;

}  // namespace

tube_renderer::tube_renderer(const std::vector<swc_node>& nodes, volume_size size, std::uint64_t seed)
    : _size(size), _seed(seed) {
  // With duplicate ids, emplace keeps the first node as the parent.
  std::unordered_map<std::int64_t, const swc_node*> by_id;
  for (const swc_node& n : nodes) by_id.emplace(n.id, &n);
  for (const swc_node& n : nodes) {
    const auto p = by_id.find(n.par_id);
    // Without a parent both ends coincide, giving a segment of length zero.
    const swc_node& a = p == by_id.end() ? n : *p->second;
    segment s{a.x, a.y, a.z, n.x, n.y, n.z, a.radius, n.radius, 0, 0, 0, 0, 0, 0, 0};
    // Brightness drifts along the tree, as labelling does.
    s.peak = kPeak * (0.8 + 0.2 * std::sin(static_cast<double>(n.id) * 0.13));
    // A larger end radius of 2 reaches 5 voxels sideways and 8 along z.
    const double r = std::max(s.ra, s.rb) * kReach, rz = r * kZStretch;
    s.x0 = static_cast<int>(std::floor(std::min(s.ax, s.bx) - r));
    s.x1 = static_cast<int>(std::ceil(std::max(s.ax, s.bx) + r));
    s.y0 = static_cast<int>(std::floor(std::min(s.ay, s.by) - r));
    s.y1 = static_cast<int>(std::ceil(std::max(s.ay, s.by) + r));
    s.z0 = static_cast<int>(std::floor(std::min(s.az, s.bz) - rz));
    s.z1 = static_cast<int>(std::ceil(std::max(s.az, s.bz) + rz));
    _segments.push_back(s);
  }
}

void tube_renderer::draw(const segment& s, std::uint32_t z, std::vector<float>& signal) const {
  const double dx = s.bx - s.ax, dy = s.by - s.ay, dz = s.bz - s.az;
  const double len2 = dx * dx + dy * dy + dz * dz;
  const int x0 = std::max(s.x0, 0), x1 = std::min(s.x1, static_cast<int>(_size.x) - 1);
  const int y0 = std::max(s.y0, 0), y1 = std::min(s.y1, static_cast<int>(_size.y) - 1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double px = x - s.ax, py = y - s.ay, pz = z - s.az;
      // t is the nearest point on the axis, 0 at the parent and 1 at the node; clamping rounds off
      // the ends. The length test avoids 0/0 for a ball.
      const double t = len2 > 0 ? std::clamp((px * dx + py * dy + pz * dz) / len2, 0.0, 1.0) : 0.0;
      const double ex = px - t * dx, ey = py - t * dy, ez = (pz - t * dz) / kZStretch;
      const double r = s.ra + t * (s.rb - s.ra);
      const double v = s.peak * std::exp(-(ex * ex + ey * ey + ez * ez) / (r * r));
      float& out = signal[static_cast<std::size_t>(y) * _size.x + static_cast<std::size_t>(x)];
      // Taking the maximum instead of the sum keeps joints, where segments overlap, from turning
      // brighter than the tubes.
      out = std::max(out, static_cast<float>(v));
    }
}

std::vector<std::uint16_t> tube_renderer::slice(std::uint32_t z) {
  const std::size_t n = std::size_t{_size.x} * _size.y;
  std::vector<float> signal(n, 0.0f);
  for (const segment& s : _segments)
    if (s.z0 <= static_cast<int>(z) && static_cast<int>(z) <= s.z1) draw(s, z, signal);
  // A generator seeded per slice makes the noise independent of the drawing order.
  std::mt19937_64 rng(_seed * 0x9E3779B97F4A7C15ull + z + 1);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::uint16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i % _size.x), y = static_cast<double>(i / _size.x);
    const double haze = 30 * std::sin(x * 0.011 + z * 0.05) * std::cos(y * 0.013);
    const double v = kBackground + haze + signal[i];
    // The deviation is 12 where there is no signal and about 37 at a signal of 2400.
    const double sd = std::sqrt(144 + 0.5 * signal[i]);
    // Clamping comes before narrowing, since a negative sum would wrap to a bright voxel.
    out[i] = static_cast<std::uint16_t>(std::clamp(std::lround(v + sd * noise(rng)), 0l, 65535l));
  }
  return out;
}

}  // namespace tulk::demo
