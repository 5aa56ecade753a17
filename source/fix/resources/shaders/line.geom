#version 330 core
// Each segment as a band of half-width umpp, one umpp longer at both ends;
// the end nearer to the viewer comes first.
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;

uniform mat4 mProj;
uniform float umpp;

void main() {
  vec3 a = gl_in[0].gl_Position.xyz;
  vec3 b = gl_in[1].gl_Position.xyz;
  if (b.z > a.z) {
    vec3 t = a;
    a = b;
    b = t;
  }
  vec2 d = b.xy - a.xy;
  float len = length(d);
  vec2 dir = len > 1e-6 * umpp ? d / len : vec2(1.0, 0.0);
  vec2 across = vec2(-dir.y, dir.x) * umpp;
  vec2 ext = dir * umpp;
  gl_Position = mProj * vec4(a.xy - ext - across, a.z, 1.0);
  EmitVertex();
  gl_Position = mProj * vec4(a.xy - ext + across, a.z, 1.0);
  EmitVertex();
  gl_Position = mProj * vec4(b.xy + ext - across, b.z, 1.0);
  EmitVertex();
  gl_Position = mProj * vec4(b.xy + ext + across, b.z, 1.0);
  EmitVertex();
  EndPrimitive();
}
