#version 330 core
// The disc inscribed in the marker's square, brighter to the middle.
in GS {
  vec2 square;
  flat vec3 color;
  flat int vid;
} gs;
#ifdef PICK_MODE
uniform uint edge_id;
layout(location = 0) out uint out_kind;
layout(location = 1) out int out_code;
#else
layout(location = 0) out vec4 out_color;
#endif
void main() {
  float q = dot(gs.square, gs.square);
  if (q > 1.0) discard;
#ifdef PICK_MODE
  out_kind = edge_id;
  out_code = gs.vid;
#else
  out_color = vec4((0.6 + 0.4 * (1.0 - q)) * gs.color, 1.0);
#endif
}
