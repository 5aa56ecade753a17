#version 330 core
// A node marker: the square of half-size rad around the point.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
uniform mat4 mProj;
uniform float thickness;
uniform vec3 colors[8];
in VS {
  vec4 vpos;
  flat uint misc;
  flat int vid;
} vs[];
out GS {
  vec2 square;
  flat vec3 color;
  flat int vid;
} gs;

void put(vec4 p, vec2 c, float rad) {
  gl_Position = mProj * vec4(p.xy + c * rad, p.z, 1.0);
  gs.square = c;
  EmitVertex();
}

void main() {
  uint misc = vs[0].misc;
  float rad = float(misc >> 16) * thickness;
  if (rad <= 0.0) return;
  uint i = misc & 0xffffu;
  // An index without a table entry shows as magenta.
  gs.color = i < 8u ? colors[i] : vec3(1.0, 0.0, 1.0);
  gs.vid = vs[0].vid;
  put(vs[0].vpos, vec2(-1.0, 1.0), rad);
  put(vs[0].vpos, vec2(-1.0, -1.0), rad);
  put(vs[0].vpos, vec2(1.0, 1.0), rad);
  put(vs[0].vpos, vec2(1.0, -1.0), rad);
  EndPrimitive();
}
