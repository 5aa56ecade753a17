// Sizes of the canvas's render targets: drawn at 1/(s + 1) of the device
// resolution, their textures allocated with room to spare so that small
// resizes keep them. Pure functions; any thread.
#pragma once

namespace tulk::proofread {

// trunc((logical * ratio + s) / (s + 1)), in double precision.
int render_target_size(int logical, double ratio, int scale_factor);
// (n + 64) rounded down to a multiple of 16.
int render_target_alloc(int n);
// An allocation a still fits a target n when n <= a <= n + 128.
bool render_target_fits(int n, int a);

}  // namespace tulk::proofread
