#version 330 core
// Maximum intensity projection of the image cube along the view direction,
// through the depth range zparsCube.x .. .y (clip space) in steps of
// zparsCube.z. The brightest sample gives the depth and, through the
// transfer range, the alpha.
uniform mat4 mrProj;
uniform mat4 mrView;
uniform mat4 mrTex;
uniform vec3 zparsCube;
uniform vec2 xfunc_cube;
uniform vec3 color_volume;
uniform sampler3D tex3d_cube;

in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

const int max_steps = 4096;

void main() {
  mat4 m = mrTex * mrView * mrProj;
  vec3 p0 = (m * vec4(v_ndc, 0.0, 1.0)).xyz;
  vec3 dz = (m * vec4(0.0, 0.0, 1.0, 0.0)).xyz;
  float z0 = zparsCube.x;
  float z1 = zparsCube.y;
  for (int i = 0; i < 3; ++i) {
    if (abs(dz[i]) < 1e-12) {
      if (p0[i] < 0.0 || p0[i] > 1.0) discard;
    } else {
      float a = -p0[i] / dz[i];
      float b = (1.0 - p0[i]) / dz[i];
      z0 = max(z0, min(a, b));
      z1 = min(z1, max(a, b));
    }
  }
  if (z0 > z1) discard;
  float step = max(zparsCube.z, (z1 - z0) / float(max_steps));
  float best = -1.0;
  float best_z = z0;
  for (int i = 0; i < max_steps; ++i) {
    float z = z0 + float(i) * step;
    if (z > z1) break;
    float v = texture(tex3d_cube, p0 + z * dz).r;
    if (v > best) {
      best = v;
      best_z = z;
    }
  }
  float alpha;
  if (best < xfunc_cube.x)
    alpha = 0.0;
  else if (best > xfunc_cube.y)
    alpha = 1.0;
  else if (xfunc_cube.x == xfunc_cube.y)
    alpha = 0.5;
  else
    alpha = (best - xfunc_cube.x) / (xfunc_cube.y - xfunc_cube.x);
  gl_FragDepth = (best_z + 1.0) / 2.0;
  out_color = vec4(color_volume, alpha);
}
