#version 330 core
// Each segment becomes a capsule facing the viewer. Examined segments
// (bit 16 set at both ends) are drawn twice as wide.
layout(lines) in;
layout(triangle_strip, max_vertices = 12) out;

uniform mat4 mProj;
uniform float umpp;

in vec4 v_view[];
flat in uint v_misc[];

out float g_along;
flat out uint g_segment;
flat out uint g_misc0;
flat out uint g_misc1;

const uint EXAMINED = 0x10000u;

void emit(vec4 p, vec2 offset, float along) {
  g_along = along;
  g_segment = uint(gl_PrimitiveIDIn);
  g_misc0 = v_misc[0];
  g_misc1 = v_misc[1];
  gl_Position = mProj * (p + vec4(offset, 0.0, 0.0));
  EmitVertex();
}

void main() {
  vec4 a = v_view[0];
  vec4 b = v_view[1];
  bool both = (v_misc[0] & EXAMINED) != 0u && (v_misc[1] & EXAMINED) != 0u;
  float w = both ? umpp : 0.5 * umpp;
  vec2 d = b.xy - a.xy;
  float len = length(d);
  d = len > 1e-6 * umpp ? d / len : vec2(1.0, 0.0);
  vec2 n = vec2(-d.y, d.x);

  // Rounded cap at a, the body, rounded cap at b.
  emit(a, w * (-d), 0.0);
  emit(a, w * (-0.7 * d + 0.7 * n), 0.0);
  emit(a, w * (-0.7 * d - 0.7 * n), 0.0);
  emit(a, w * n, 0.0);
  emit(a, w * (-n), 0.0);
  emit(b, w * n, 1.0);
  emit(b, w * (-n), 1.0);
  emit(b, w * (0.7 * d + 0.7 * n), 1.0);
  emit(b, w * (0.7 * d - 0.7 * n), 1.0);
  emit(b, w * d, 1.0);
  EndPrimitive();
}
