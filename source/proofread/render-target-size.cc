/*
 * Integer steps behind the canvas's texture sizes: a target of 100 allocates 160, which then fits
 * targets from 32 to 160.
 */
#include "proofread/render-target-size.hh"

namespace tulk::proofread {

int render_target_size(int logical, double ratio, int scale_factor) {
  return static_cast<int>((logical * ratio + scale_factor) / (scale_factor + 1.0));
}

int render_target_alloc(int n) { return (n + 64) / 16 * 16; }

bool render_target_fits(int n, int a) { return n <= a && a <= n + 128; }

}  // namespace tulk::proofread
