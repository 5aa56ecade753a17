#version 330 core
// An edge's polyline in view space, relative to the view centre; the
// geometry stage widens and projects it.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;

uniform ivec3 pos_offset;
uniform mat4 mView;

out float v_examined;
#ifdef PICK_MODE
flat out int v_vertex;
#endif

void main() {
  gl_Position = mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
  v_examined = float((misc >> 16) & 1u);
#ifdef PICK_MODE
  v_vertex = gl_VertexID;
#endif
}
