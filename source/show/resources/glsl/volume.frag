#version 330 core
// Maximum-intensity projection of the image cube along each view ray,
// within the clip-space depth range where the ray is inside the cube.
uniform sampler3D tex3d_cube;
uniform vec2 xfunc_cube;
uniform mat4 mrTexViewProj;
uniform vec3 zparsCube;
uniform vec3 color_volume;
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
  float z = z0;
  float lo = xfunc_cube.x, hi = xfunc_cube.y;
  // Past the upper limit the pixel is white whatever follows.
  for (int i = 0; i < 961 && z <= z1 && m <= hi; ++i, z += zparsCube.z)
    m = max(m, texture(tex3d_cube, (base + dz * z).xyz).r);
  float a;
  if (m < lo) a = 0.0;
  else if (m > hi) a = 1.0;
  else if (hi - lo < 0.00001) a = 0.5;
  else a = (m - lo) / (hi - lo);
  out_color = vec4(color_volume * a, 1.0);
}
