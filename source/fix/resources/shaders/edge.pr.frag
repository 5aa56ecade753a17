#version 330 core
// Writes the pick ids (edge index + 1, and the segment with the position
// along it in sixteenths) and the colour: the edge colour towards examined
// ends, red towards unexamined ones, faded around the middle of a segment
// that is not examined at both ends.
uniform uint idx;
uniform vec4 color_edge[5];

in float g_along;
flat in uint g_segment;
flat in uint g_misc0;
flat in uint g_misc1;

layout(location = 0) out uint out_idx;
layout(location = 1) out uint out_pos;
layout(location = 2) out vec4 out_color;

const uint EXAMINED = 0x10000u;
const vec4 UNEXAMINED = vec4(1.0, 0.0, 0.0, 1.0);

void main() {
  float t = clamp(g_along, 0.0, 1.0);
  bool e0 = (g_misc0 & EXAMINED) != 0u;
  bool e1 = (g_misc1 & EXAMINED) != 0u;
  vec4 c = (t < 0.5 ? e0 : e1) ? color_edge[0] : UNEXAMINED;
  if (!(e0 && e1)) c.a *= mix(0.08, 1.0, smoothstep(0.1, 0.4, abs(t - 0.5)));
  out_idx = idx;
  out_pos = 16u * g_segment + min(uint(t * 16.0), 15u);
  out_color = c;
  gl_FragDepth = gl_FragCoord.z;
}
