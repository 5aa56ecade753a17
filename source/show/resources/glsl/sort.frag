#version 330 core
// Merges the edges, opaque and volume layers texel by texel.
uniform sampler2D tex_edges_depth;
uniform sampler2D tex_edges_color;
uniform sampler2D tex_opaque_depth;
uniform sampler2D tex_opaque_color;
uniform sampler2D tex_volume0_depth;
uniform sampler2D tex_volume0_color;
uniform int volume_scale;
uniform ivec2 offset;
in vec2 ndc;
out vec4 out_color;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float ed = texelFetch(tex_edges_depth, p + offset, 0).r;
  vec4 ec = texelFetch(tex_edges_color, p + offset, 0);
  float od = texelFetch(tex_opaque_depth, p, 0).r;
  vec4 oc = texelFetch(tex_opaque_color, p, 0);
  vec4 c;
  float depth;
  if (ed < od || oc.a < 0.1) {
    c = ec;
    depth = ed;
  } else {
    depth = od;
    float a = clamp((oc.a - 0.1) / 0.9, 0.0, 1.0);
    a *= a;
    c = vec4(oc.rgb, 1.0) * a + ec * (1.0 - a);
  }
  float g = depth < 1.0 ? 1.0 : 0.0;
  float v = texelFetch(tex_volume0_color, p / max(volume_scale, 1), 0).r;
  float ga = g * c.a;
  out_color = vec4(c.rgb * ga + (1.0 - ga) * v, ga + (1.0 - ga) * v);
}
