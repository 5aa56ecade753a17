#version 330 core
// A mark shape of the shared geometry, kept at its pixel size: the anchor
// is placed like a line vertex, the shape added in view space.
layout(location = 0) in vec3 pos;

uniform ivec4 center;  // xyz fixed point, w the size in pixels
uniform ivec3 p0int;
uniform mat4 mView;
uniform float umpp;

void main() {
  vec4 anchor = mView * vec4(vec3(center.xyz - p0int) / 1024.0, 1.0);
  gl_Position = anchor + vec4(pos * (float(center.w) * umpp), 0.0);
}
