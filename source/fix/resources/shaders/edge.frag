#version 330 core
// Capsules: examined segments in their colour, the others in red, faint in
// the middle so the unexamined stretch reads as a dashed gap.
in vec2 g_quad;
flat in float g_length;
flat in float g_inplane;
flat in vec2 g_examined;

#ifdef PICK_MODE
uniform uint edge_id;
flat in int g_vertex;
layout(location = 0) out uint out_id;
layout(location = 1) out int out_vertex;
#else
uniform vec3 colors[8];
layout(location = 0) out vec4 out_color;
#endif

void main() {
  float x = g_quad.x;
  float y = g_quad.y;
  float dx = x < 0.0 ? x : (x > g_length ? x - g_length : 0.0);
  // A thin capsule along a pixel boundary has pixel centres right on its
  // rim, kept or dropped by rounding, segment by segment (whole stretches
  // of a thin edge went missing). The rim moved by a hair across keeps
  // exactly the row on one side.
  float rim = y + 1e-3;
  if (dx * dx + rim * rim > 1.0) discard;
  float along = g_length > 0.0 ? clamp(x / g_length, 0.0, 1.0) : 0.0;
#ifdef PICK_MODE
  out_id = edge_id;
  out_vertex = g_vertex * 16 + int(16.0 * along);
#else
  float shade = g_inplane * (1.0 - y * y);
  float f = 0.6 + 0.4 * shade;
  if (g_examined.x > 0.5 && g_examined.y > 0.5) {
    out_color = vec4(colors[0] * f, 1.0);
  } else {
    bool middle = along > 0.2 && along < 0.8;
    out_color = vec4(vec3(1.0, 0.0, 0.0) * f, middle ? 0.01 : 0.7);
  }
#endif
}
