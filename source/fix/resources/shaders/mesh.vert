#version 330 core
// Surface meshes: fixed-point positions (1/1024 unit) relative to
// pos_offset, and normals.
layout(location = 0) in ivec3 pos;
layout(location = 1) in vec3 norm;

uniform mat4 mView;
uniform mat4 mProj;
uniform ivec3 pos_offset;

out vec3 v_norm;

void main() {
  vec3 local = vec3(pos - pos_offset) / 1024.0;
  v_norm = mat3(mView) * norm;
  gl_Position = mProj * mView * vec4(local, 1.0);
}
