#version 330 core
// Each segment becomes a quad of half-width r around it, reaching r beyond
// both ends, so the fragment stage can round it into a capsule.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform mat4 mProj;
uniform vec2 thickness;  // x: width class of examined segments, y: unit

in float v_examined[];
#ifdef PICK_MODE
flat in int v_vertex[];
flat out int g_vertex;
#endif

out vec2 g_quad;  // x along (-1 .. length + 1), y across (-1 .. 1), units of r
flat out float g_length;
flat out float g_inplane;
flat out vec2 g_examined;

void main() {
  vec3 a = gl_in[0].gl_Position.xyz;
  vec3 b = gl_in[1].gl_Position.xyz;
  bool both = v_examined[0] > 0.5 && v_examined[1] > 0.5;
  float r = both ? thickness.x * thickness.y : thickness.y;
  vec3 d = b - a;
  float len2 = length(d.xy);
  float len3 = length(d);
  vec2 dir = len2 > 1e-6 * r ? d.xy / len2 : vec2(1.0, 0.0);
  vec2 across = vec2(-dir.y, dir.x);
  float len = len2 / r;
  float inplane = len3 > 0.0 ? len2 / len3 : 1.0;
  for (int i = 0; i < 4; ++i) {
    float s = i < 2 ? -1.0 : len + 1.0;
    float t = (i & 1) == 0 ? -1.0 : 1.0;
    float share = len > 0.0 ? clamp(s / len, 0.0, 1.0) : 0.0;
    vec3 p = vec3(a.xy + dir * (s * r) + across * (t * r), mix(a.z, b.z, share));
    gl_Position = mProj * vec4(p, 1.0);
    g_quad = vec2(s, t);
    g_length = len;
    g_inplane = inplane;
    g_examined = vec2(v_examined[0], v_examined[1]);
#ifdef PICK_MODE
    g_vertex = v_vertex[0];
#endif
    EmitVertex();
  }
  EndPrimitive();
}
