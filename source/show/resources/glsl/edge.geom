#version 330 core
// A segment as a screen-aligned band of half-width rad around it, with
// band coordinates for the rounded ends; colour and size from its second
// vertex. One triangle holds the whole capsule (the fragment stage cuts
// it out and gives each fragment its depth along the segment): half the
// primitives of a quad, which is what large files cost.
layout(lines) in;
layout(triangle_strip, max_vertices = 3) out;
uniform mat4 mProj;
uniform float thickness;
uniform vec3 colors[8];
in VS {
  vec4 vpos;
  flat uint misc;
  flat int vid;
} vs[];
out GS {
  vec2 band;
  flat vec3 color;
  flat float len;
  flat float refl;
  flat vec2 depth;  // window depth at the two ends
#ifdef PICK_MODE
  flat int vid;
#endif
} gs;

vec3 color_of(uint misc) {
  uint i = misc & 0xffffu;
  // An index without a table entry shows as magenta.
  return i < 8u ? colors[i] : vec3(1.0, 0.0, 1.0);
}

// The projection is affine: an end's clip position plus its offsets. The
// triangle lies in the middle of the slab; the fragment stage clips by
// the depth it computes.
void put(vec4 c, vec2 offs, vec2 band) {
  gl_Position = vec4((c + mProj[0] * offs.x + mProj[1] * offs.y).xy, 0.0, 1.0);
  gs.band = band;
  EmitVertex();
}

void main() {
  uint misc = vs[1].misc;
  float rad = float(misc >> 16) * thickness;
  if (rad <= 0.0) return;
  vec4 p0 = vs[0].vpos, p1 = vs[1].vpos;
  vec2 s = p1.xy - p0.xy;
  float len2 = dot(s, s);
  vec2 d = len2 < 0.000001 ? vec2(rad, 0.0) : s * (rad / sqrt(len2));
  vec2 dn = vec2(-d.y, d.x);
  float dz = p1.z - p0.z;
  gs.color = color_of(misc);
  gs.len = len2 < 0.000001 ? 0.0 : sqrt(len2) / rad;
  gs.refl = len2 + dz * dz > 0.0 ? len2 / (len2 + dz * dz) : 1.0;
#ifdef PICK_MODE
  gs.vid = vs[0].vid;
#endif
  vec4 c0 = mProj * p0, c1 = mProj * p1;
  gs.depth = vec2(c0.z, c1.z) * 0.5 + 0.5;
  // Band x from -1 to 2 len + 3 along the bottom edge, y from -1 to 3
  // up the left one: the rectangle -1..len+1 x -1..1 lies inside.
  float l = gs.len;
  put(c0, -d - dn, vec2(-1.0, -1.0));
  put(c0, d * (2.0 * l + 3.0) - dn, vec2(2.0 * l + 3.0, -1.0));
  put(c0, -d + 3.0 * dn, vec2(-1.0, 3.0));
  EndPrimitive();
}
