#version 330 core
// The viewport quad over the layers to compose.
layout(location = 0) in vec3 pos;

out vec2 v_uv;

void main() {
  v_uv = pos.xy * 0.5 + 0.5;
  gl_Position = vec4(pos.xy, 0.0, 1.0);
}
