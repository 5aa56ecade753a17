#version 330 core
// A band of half-width 2 umpp around each segment; the fragment stage rounds
// its ends.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform mat4 mProj;
uniform float umpp;

out vec2 g_band;  // along, across; units of umpp
flat out float g_length;

void main() {
  vec3 a = gl_in[0].gl_Position.xyz;
  vec3 b = gl_in[1].gl_Position.xyz;
  float w = 2.0 * umpp;
  vec2 d = b.xy - a.xy;
  float len = length(d);
  vec2 dir = len > 1e-6 * umpp ? d / len : vec2(1.0, 0.0);
  vec2 across = vec2(-dir.y, dir.x);
  float l = len / umpp;
  for (int i = 0; i < 4; ++i) {
    bool far_end = i >= 2;
    float s = far_end ? l + 2.0 : -2.0;
    float t = (i & 1) == 0 ? -2.0 : 2.0;
    vec3 p = far_end ? b : a;
    vec2 xy = p.xy + dir * (far_end ? w : -w) + across * (t * umpp);
    gl_Position = mProj * vec4(xy, p.z, 1.0);
    g_band = vec2(s, t);
    g_length = l;
    EmitVertex();
  }
  EndPrimitive();
}
