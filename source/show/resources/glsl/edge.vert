#version 330 core
// A strip vertex in view space; the geometry stage projects the band.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;
uniform ivec3 pos_offset;
uniform mat4 mView;
out VS {
  vec4 vpos;
  flat uint misc;
  flat int vid;
} vs;
void main() {
  vs.vpos = mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
  vs.misc = misc;
  vs.vid = gl_VertexID;
}
