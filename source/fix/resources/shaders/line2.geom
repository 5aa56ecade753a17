#version 330 core
// Each segment becomes a quad twice "pixel_size" wide, whatever the
// driver's line widths; pixel_size is one pixel in normalized device units.
layout(lines) in;
layout(triangle_strip, max_vertices = 6) out;

uniform vec2 pixel_size;

void main() {
  vec4 a = gl_in[0].gl_Position;
  vec4 b = gl_in[1].gl_Position;
  vec2 d = (b.xy / b.w - a.xy / a.w) / pixel_size;
  float len = length(d);
  d = len > 1e-6 ? d / len : vec2(1.0, 0.0);
  vec2 n = vec2(-d.y, d.x) * pixel_size;
  vec2 e = d * pixel_size;
  gl_Position = vec4(a.xy + (-e + n) * a.w, a.zw);
  EmitVertex();
  gl_Position = vec4(a.xy + (-e - n) * a.w, a.zw);
  EmitVertex();
  gl_Position = vec4(b.xy + (e + n) * b.w, b.zw);
  EmitVertex();
  gl_Position = vec4(b.xy + (e - n) * b.w, b.zw);
  EmitVertex();
  EndPrimitive();
}
