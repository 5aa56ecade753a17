#version 330 core
// Composes the layers per pixel: the nearer of the edge and opaque layers
// laid over the image volume. The layers are as large as the viewport and
// start at its corner, so pixels are read by their window position.
uniform sampler2D tex_edges_depth;
uniform sampler2D tex_edges_color;
uniform sampler2D tex_opaque_depth;
uniform sampler2D tex_opaque_color;
uniform sampler2D tex_volume0_depth;
uniform sampler2D tex_volume0_color;

out vec4 out_color;

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  float de = texelFetch(tex_edges_depth, p, 0).r;
  float dop = texelFetch(tex_opaque_depth, p, 0).r;
  vec4 c = de <= dop ? texelFetch(tex_edges_color, p, 0) : texelFetch(tex_opaque_color, p, 0);
  vec4 v = texelFetch(tex_volume0_color, p, 0);
  if (min(de, dop) < 1.0) {
    out_color = vec4(c.rgb * c.a + (1.0 - c.a) * v.rgb * v.a, c.a + (1.0 - c.a) * v.a);
  } else {
    out_color = vec4(v.rgb * v.a, v.a);
  }
}
