#version 330 core
// Composes the opaque and surface layers front to back by depth and lays
// them over the image volume.
uniform sampler2D tex_opaque_color;
uniform sampler2D tex_opaque_depth;
uniform sampler2D tex_surface_color;
uniform sampler2D tex_surface_depth;
uniform sampler2D tex_volume0_color;
uniform sampler2D tex_volume0_depth;

in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
  // The layers' textures are larger than the frame (room to resize): read
  // the texel under this fragment, not a share of the whole texture.
  ivec2 t = ivec2(gl_FragCoord.xy);
  vec4 oc = texelFetch(tex_opaque_color, t, 0);
  float od = texelFetch(tex_opaque_depth, t, 0).r;
  vec4 sc = texelFetch(tex_surface_color, t, 0);
  float sd = texelFetch(tex_surface_depth, t, 0).r;
  vec4 vc = texelFetch(tex_volume0_color, t, 0);
  float vd = texelFetch(tex_volume0_depth, t, 0).r;
  // A layer texel left at the clear depth holds nothing, whatever alpha the
  // clear gave it: else a faint fragment in front (an unexamined segment's
  // middle) would show the clear colour instead of the image behind it.
  if (od >= 1.0) oc = vec4(0.0);
  if (sd >= 1.0) sc = vec4(0.0);
  bool opaque_first = od <= sd;
  vec4 front = opaque_first ? oc : sc;
  vec4 back = opaque_first ? sc : oc;
  float front_depth = min(od, sd);
  float a0 = front.a;
  float alpha = a0 + back.a * (1.0 - a0);
  vec3 color = a0 * front.rgb + (alpha - a0) * back.rgb;
  // The brightest voxel's depth orders the volume against the drawn layers.
  // The volume layer is premultiplied (blended onto a clear of alpha 0), so
  // a dark voxel covers nothing.
  if (front_depth <= vd) {
    color += (1.0 - alpha) * vc.rgb;
    alpha += (1.0 - alpha) * vc.a;
  } else {
    color = vc.rgb + (1.0 - vc.a) * color;
    alpha = vc.a + (1.0 - vc.a) * alpha;
  }
  // Premultiplied throughout: what is left uncovered is the black
  // background.
  out_color = vec4(color, 1.0);
}
