#version 330 core
uniform vec3 color;

out vec4 out_color;

void main() { out_color = vec4(color, 1.0); }
