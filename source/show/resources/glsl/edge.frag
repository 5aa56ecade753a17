#version 330 core
// The capsule of radius 1 around the segment 0..len in band coordinates.
in GS {
  vec2 band;
  flat vec3 color;
  flat float len;
  flat float refl;
  flat vec2 depth;
#ifdef PICK_MODE
  flat int vid;
#endif
} gs;
#ifdef PICK_MODE
uniform uint edge_id;
layout(location = 0) out uint out_kind;
layout(location = 1) out int out_code;
#else
layout(location = 0) out vec4 out_color;
#endif
void main() {
  float x = gs.band.x, y = gs.band.y, l = gs.len;
  float mx = max(abs(2.0 * x - l) - l, 0.0);
  if (mx * mx + 4.0 * y * y > 4.0) discard;
  // The depth of the nearest point of the segment; the caps keep their end's.
  float depth = mix(gs.depth.x, gs.depth.y, l > 0.0 ? clamp(x / l, 0.0, 1.0) : 0.0);
  if (depth < 0.0 || depth > 1.0) discard;
  gl_FragDepth = depth;
#ifdef PICK_MODE
  out_kind = edge_id;
  float along = l > 0.0 ? clamp(x / l, 0.0, 1.0) : 0.0;
  out_code = gs.vid * 16 + int(floor(along * 16.0));
#else
  out_color = vec4((0.6 + 0.4 * gs.refl * (1.0 - y * y)) * gs.color, 1.0);
#endif
}
