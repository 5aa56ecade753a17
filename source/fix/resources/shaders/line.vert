#version 330 core
// Lines (pick ray, selection rectangle, image outline) in view space,
// relative to the view centre p0int.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;

uniform ivec3 p0int;
uniform mat4 mView;

void main() {
  gl_Position = mView * vec4(vec3(pos - p0int) / 1024.0, 1.0);
}
