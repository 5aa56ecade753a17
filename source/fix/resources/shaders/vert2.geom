#version 330 core
// A square of half-size (size class x thickness) around each point.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

uniform mat4 mProj;
uniform float thickness;

flat in uint v_misc[];
#ifdef PICK_MODE
flat in int v_vertex[];
flat out int g_vertex;
#endif

out vec2 g_disc;

void main() {
  float h = float(v_misc[0]) * thickness;
  vec3 c = gl_in[0].gl_Position.xyz;
  for (int i = 0; i < 4; ++i) {
    vec2 corner = vec2((i & 2) == 0 ? -1.0 : 1.0, (i & 1) == 0 ? -1.0 : 1.0);
    gl_Position = mProj * vec4(c.xy + corner * h, c.z, 1.0);
    g_disc = corner;
#ifdef PICK_MODE
    g_vertex = v_vertex[0];
#endif
    EmitVertex();
  }
  EndPrimitive();
}
