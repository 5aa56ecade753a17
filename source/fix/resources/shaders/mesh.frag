#version 330 core
// One colour, shaded by how much the surface faces the viewer.
uniform vec4 color;

in vec3 v_norm;

out vec4 out_color;

void main() {
  float len = length(v_norm);
  float facing = len > 0.0 ? abs(v_norm.z) / len : 1.0;
  out_color = vec4(color.rgb * (0.35 + 0.65 * facing), color.a);
}
