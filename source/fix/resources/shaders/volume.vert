#version 330 core
// The viewport quad; the fragment stage casts one ray per pixel.
layout(location = 0) in vec3 pos;

out vec2 v_ndc;

void main() {
  v_ndc = pos.xy;
  gl_Position = vec4(pos.xy, 0.0, 1.0);
}
