#version 330 core
// A node's pick ids (1 and the node id) and its colour.
uniform uint idx;
uniform uint nid;
uniform vec4 color;

layout(location = 0) out uint out_idx;
layout(location = 1) out uint out_nid;
layout(location = 2) out vec4 out_color;

void main() {
  out_idx = idx;
  out_nid = nid;
  out_color = color;
}
