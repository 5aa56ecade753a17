#version 330 core
// Discs, shaded towards the rim.
in vec2 g_disc;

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
  float d2 = dot(g_disc, g_disc);
  if (d2 > 1.0) discard;
#ifdef PICK_MODE
  out_id = edge_id;
  out_vertex = g_vertex;
#else
  out_color = vec4((0.6 + 0.4 * (1.0 - d2)) * colors[0], 1.0);
#endif
}
