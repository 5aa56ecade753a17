#version 330 core
// Model edges as node points: fixed-point position (1/1024 unit) and the
// attribute word. Positions are made local to the current point in
// integers first, so far-away data keeps its precision.
layout(location = 0) in ivec3 pos;
layout(location = 1) in uint misc;

uniform mat4 mView;
uniform mat4 mProj;
uniform ivec3 p0int;

out vec4 v_view;
flat out uint v_misc;

void main() {
  vec3 local = vec3(pos - p0int) / 1024.0;
  v_view = mView * vec4(local, 1.0);
  v_misc = misc;
  gl_Position = mProj * v_view;
}
