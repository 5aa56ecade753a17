#version 330 core
// Only points within 2 umpp of the segment, so the ends are round.
uniform vec3 color;

in vec2 g_band;
flat in float g_length;
layout(location = 0) out vec4 out_color;

void main() {
  float x = g_band.x;
  float dx = x < 0.0 ? x : (x > g_length ? x - g_length : 0.0);
  if (dx * dx + g_band.y * g_band.y > 4.0) discard;
  out_color = vec4(color, 1.0);
}
