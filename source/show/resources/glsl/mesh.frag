#version 330 core
// Faces seen edge-on nearly opaque, faces seen head-on nearly clear.
uniform vec4 color;
in vec3 normal;
out vec4 out_color;
void main() {
  vec3 n = normalize(normal);
  float a = n.z < 0.0 ? 1.0 : 1.0 - 0.9999 * abs(dot(n, vec3(0.0, 0.0, -1.0)));
  out_color = vec4(color.rgb, a);
}
