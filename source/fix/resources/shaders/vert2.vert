#version 330 core
// Node marks: a point and its size class (the attribute word) in view space.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;

uniform ivec3 pos_offset;
uniform mat4 mView;

flat out uint v_misc;
#ifdef PICK_MODE
flat out int v_vertex;
#endif

void main() {
  gl_Position = mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
  v_misc = misc;
#ifdef PICK_MODE
  v_vertex = gl_VertexID;
#endif
}
