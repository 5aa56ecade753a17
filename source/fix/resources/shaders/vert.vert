#version 330 core
// A disc (the shared unit shape) at a node, facing the viewer: "center" is
// the node's fixed-point position and the radius in screen pixels.
layout(location = 0) in vec3 pos;

uniform mat4 mView;
uniform mat4 mProj;
uniform ivec4 center;
uniform ivec3 p0int;
uniform float umpp;

void main() {
  vec3 local = vec3(center.xyz - p0int) / 1024.0;
  vec4 p = mView * vec4(local, 1.0);
  p.xy += pos.xy * (float(center.w) * umpp);
  gl_Position = mProj * p;
}
