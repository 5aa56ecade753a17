#version 330 core
layout(location = 0) in ivec3 pos;
layout(location = 1) in vec3 norm;
uniform ivec3 pos_offset;
uniform mat4 mView;
uniform mat4 mProj;
out vec3 normal;
void main() {
  gl_Position = mProj * mView * vec4(vec3(pos - pos_offset) / 1024.0, 1.0);
  normal = mat3(mView) * vec3(norm.z, norm.y, norm.x);
}
