#version 330 core
// Each segment of an edge's polyline becomes a quad of half-width r around
// it, reaching r beyond both ends, so the fragment stage can round it into
// a capsule. Six vertices (two triangles) per segment, from gl_VertexID
// alone: the segment's ends are read from buffer textures, so no geometry
// stage is needed (slow in software renderers).
//
// vertices: the vertex array's buffer, one texel per vertex (x, y, z in
// 1/1024 units, the attribute word). indices: the draw list, vertex numbers
// with the restart index between polylines; when `listed` is false the
// segments run over the vertices 0, 1, 2 ... directly.
uniform isamplerBuffer vertices;
uniform usamplerBuffer indices;
uniform bool listed;

uniform ivec3 pos_offset;
uniform mat4 mView;
uniform mat4 mProj;
uniform vec2 thickness;  // x: width class of examined segments, y: unit

out vec2 g_quad;  // x along (-1 .. length + 1), y across (-1 .. 1), units of r
flat out float g_length;
flat out float g_inplane;
flat out vec2 g_examined;
#ifdef PICK_MODE
flat out int g_vertex;
#endif

const uint RESTART = 0xFFFFFFFFu;

void main() {
  int segment = gl_VertexID / 3;
  int corner = gl_VertexID - 3 * segment;
  uint i0 = listed ? texelFetch(indices, segment).r : uint(segment);
  uint i1 = listed ? texelFetch(indices, segment + 1).r : uint(segment + 1);
  if (i0 == RESTART || i1 == RESTART) {
    // Between polylines: all three vertices in one point, nothing drawn;
    // within the depth range, so it costs no clipping.
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
    return;
  }
  ivec4 va = texelFetch(vertices, int(i0));
  ivec4 vb = texelFetch(vertices, int(i1));
  vec3 a = (mView * vec4(vec3(va.xyz - pos_offset) / 1024.0, 1.0)).xyz;
  vec3 b = (mView * vec4(vec3(vb.xyz - pos_offset) / 1024.0, 1.0)).xyz;
  vec2 examined = vec2(float((uint(va.w) >> 16) & 1u), float((uint(vb.w) >> 16) & 1u));
  bool both = examined.x > 0.5 && examined.y > 0.5;
  float r = both ? thickness.x * thickness.y : thickness.y;
  vec3 d = b - a;
  float len2 = length(d.xy);
  float len3 = length(d);
  vec2 dir = len2 > 1e-6 * r ? d.xy / len2 : vec2(1.0, 0.0);
  vec2 across = vec2(-dir.y, dir.x);
  float len = len2 / r;
  // One triangle around the quad s in [-1, len + 1], t in [-1, 1]: its
  // long side through the far corner. The depth runs from a at s = -1 to
  // b at s = len + 1, as over the quad.
  float w = len + 2.0;
  float s = corner == 1 ? 2.0 * w - 1.0 : -1.0;
  float t = corner == 2 ? 3.0 : -1.0;
  float z = len > 0.0 ? a.z + (b.z - a.z) * (s + 1.0) / w : a.z;
  vec3 p = vec3(a.xy + dir * (s * r) + across * (t * r), z);
  gl_Position = mProj * vec4(p, 1.0);
  g_quad = vec2(s, t);
  g_length = len;
  g_inplane = len3 > 0.0 ? len2 / len3 : 1.0;
  g_examined = examined;
#ifdef PICK_MODE
  g_vertex = int(i0);
#endif
}
