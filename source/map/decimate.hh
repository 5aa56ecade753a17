// Decimation of unbranched stretches: along every stretch between a leaf or
// branch point and the next branch point or root above it, nodes are removed
// while the straight segment that replaces them is at most d long and none
// of the removed nodes lies farther than h from it or projects beyond it.
// Repeatedly the node that spans the smallest triangle with its neighbours
// goes (equal areas: the one nearer the stretch's lower end).
//
// Roots, leaves, branch points and pinned nodes stay; kept nodes keep all
// fields but the parent, which becomes the nearest kept ancestor.
#pragma once

#include <vector>

#include "corelib/swc.hh"
#include "corelib/vec3.hh"

namespace tulk::map {

// A node taking part in the simplification of one stretch.
struct Point {
  vec3<double> pos;
  std::size_t idx = 0;  // position in the input
  double area;          // +infinity: may not be removed
  // Removed points next to this one, which a segment replacing it must
  // still pass close to.
  std::vector<vec3<double>> misc;

  Point(const vec3<double>& p, std::size_t i);
};

// The area of the triangle a, b, c when b and the points of b.misc may be
// replaced by the segment from a to c (limits inclusive), else +infinity.
double areaOfTriangle(const Point& a, const Point& b, const Point& c, double d, double h);

// nodes with par_id the parent's position, parents first; the result the
// same way. pinned, when not empty, has one flag per node; pinned nodes are
// kept. d and h are positive.
std::vector<swc_node> decimate_impl(std::vector<swc_node> nodes, double d, double h,
                                    const std::vector<bool>& pinned = {});

}  // namespace tulk::map
