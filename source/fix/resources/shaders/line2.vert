#version 330 core
// Thin lines given in local coordinates (pick ray, selection rectangle).
layout(location = 0) in vec3 pos;

uniform mat4 mView;
uniform mat4 mProj;

void main() { gl_Position = mProj * mView * vec4(pos, 1.0); }
