#version 330 core
// Maximum-intensity projection of the image cube along each view ray,
// within the clip-space depth range where the ray is inside the cube.
// The samples lie at z0 + i * step. A block of the cube whose maximum
// (tex3d_blocks, with a one-texel margin, so it bounds every filtered
// sample inside the block) cannot raise the ray's maximum, or stays below
// black, is stepped over whole: the picture is the same, only cheaper.
uniform sampler3D tex3d_cube;
uniform sampler3D tex3d_blocks;
uniform vec2 xfunc_cube;
uniform mat4 mrTexViewProj;
uniform vec3 zparsCube;
uniform vec3 color_volume;
uniform vec3 cube_texels;  // texture size of tex3d_cube
uniform vec4 blocks;       // blocks per axis and the block edge in texels; edge 0: none
in vec2 ndc;
out vec4 out_color;
void main() {
  vec4 base = mrTexViewProj * vec4(ndc, 0.0, 1.0);
  vec4 dz = mrTexViewProj * vec4(0.0, 0.0, 1.0, 0.0);
  float z0 = zparsCube.x, z1 = zparsCube.y;
  for (int k = 0; k < 3; ++k) {
    if (abs(dz[k]) <= 0.00001) {
      if (base[k] < 0.00001 || base[k] > 0.99999) discard;
      continue;
    }
    float za = -base[k] / dz[k], zb = (1.0 - base[k]) / dz[k];
    z0 = max(z0, min(za, zb));
    z1 = min(z1, max(za, zb));
  }
  if (z0 > z1) discard;
  float m = 0.0;
  float lo = xfunc_cube.x, hi = xfunc_cube.y;
  float step = zparsCube.z;
  float edge = blocks.w;
  vec3 last = blocks.xyz - 1.0;
  // The ray in blocks: b(z) = bb + bd * z. It leaves a block on axis k at
  // z = cell * ez + e0 (cell + 1 going up): reciprocals once per ray, no
  // division per block. An axis the ray moves along by under 1e-6 texel
  // per unit of z is never left; the one-texel margin covers that drift
  // and the rounding here.
  vec3 ud = dz.xyz * cube_texels;
  float per_edge = edge > 0.0 ? 1.0 / edge : 0.0;
  vec3 bb = base.xyz * cube_texels * per_edge, bd = ud * per_edge;
  vec3 ez = vec3(0.0), e0 = vec3(1e30);
  for (int k = 0; k < 3; ++k)
    if (abs(ud[k]) >= 0.000001) {
      ez[k] = 1.0 / bd[k];
      e0[k] = ((bd[k] > 0.0 ? 1.0 : 0.0) - bb[k]) * ez[k];
    }
  float per_step = 1.0 / step;
  int i = 0;
  // Block by block; the inner loop takes the samples of a block that
  // counts. Without blocks the whole ray is one.
  while (i < 961) {
    float z = z0 + float(i) * step;
    if (z > z1 || (m > hi && m >= lo)) break;
    int end = 961;
    if (edge > 0.0) {
      vec3 cell = clamp(floor(bb + bd * z), vec3(0.0), last);
      float top = texelFetch(tex3d_blocks, ivec3(cell), 0).r;
      vec3 exits = cell * ez + e0;
      float leave = min(z1, min(exits.x, min(exits.y, exits.z)));
      // The first sample past the block; at least the next one.
      end = max(i + 1, int(min(floor((leave - z0) * per_step), 960.0)) + 1);
      if (top <= m || top < lo) {
        i = end;
        continue;
      }
    }
    // Past both limits the pixel is white whatever follows. The texture
    // has one level: an explicit one spares the derivatives, which are
    // undefined in this loop anyway.
    for (; i < end; ++i) {
      z = z0 + float(i) * step;
      if (z > z1 || (m > hi && m >= lo)) break;
      m = max(m, textureLod(tex3d_cube, (base + dz * z).xyz, 0.0).r);
    }
  }
  float a;
  if (m < lo) a = 0.0;
  else if (m > hi) a = 1.0;
  else if (hi - lo < 0.00001) a = 0.5;
  else a = (m - lo) / (hi - lo);
  out_color = vec4(color_volume * a, 1.0);
}
