// The close-up block as a 3-D texture, the matrix from local coordinates
// into it, and the local frame around the current point.
#include <algorithm>
#include <limits>

#include "corelib/print.hh"
#include "proofread/canvas-priv.hh"

namespace tulk::proofread {

// The subtraction happens on the integer coordinates and only the difference becomes float, so
// points near the current one keep their precision however large the coordinates are. A coordinate
// of -2147483648 seen from 2147483647 wraps to a difference of 1.
QVector3D Canvas::PRIV::toLocal(const node_attr& a) const {
  const fix::Position& c = _canvas._cur_pos;
  const std::array<std::int32_t, 3> p0{c.x, c.y, c.z};
  std::array<float, 3> d{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The difference wraps like the shaders' integer subtraction.
    const auto diff = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.ipos[i]) - static_cast<std::uint32_t>(p0[i]));
    d[i] = static_cast<float>(coord_code::dec(diff));
  }
  return {d[0], d[1], d[2]};
}

std::array<std::int32_t, 3> Canvas::PRIV::toGlobal(const QVector3D& local) const {
  const node_attr c = _canvas._cur_pos.point();
  return node_attr(c.coord(0) + local.x(), c.coord(1) + local.y(), c.coord(2) + local.z()).ipos;
}

// Builds the affine map from local coordinates to texture coordinates by probing to_voxel at the
// current point and one unit along each axis. The largest GLint stands in for the driver's limit,
// so this makes no GL call and can run from apply_changes, outside painting.
void Canvas::PRIV::updateCubeMatrix() {
  const cube& block = _canvas._closeup_cube;
  if (!block) return;
  const cube_texture_plan plan = plan_cube_texture(block, std::numeric_limits<GLint>::max());
  // The row length in voxels is taken from the stride, so it includes padding: a stride of 128
  // bytes with two-byte voxels gives 64. The max guards against a type size of zero.
  std::array<double, 3> size{static_cast<double>(block.ystride() / std::max(1u, cube_type_bytes(block.type()))),
                             static_cast<double>(block.sizes()[1]), static_cast<double>(block.sizes()[2])};
  // The planned sizes win, since updateCubeTexture allocates the texture with them.
  if (!plan.refusal)
    for (std::size_t i = 0; i < 3; ++i) size[i] = plan.size[i];
  // Each size is a divisor below.
  for (double& s : size)
    if (s <= 0) s = 1;
  const affine_xform& xf = _canvas._closeup_xform;
  const node_attr c = _canvas._cur_pos.point();
  const std::array<double, 3> cw{c.coord(0), c.coord(1), c.coord(2)};
  const std::array<double, 3> t0 = xf.to_voxel(cw);
  std::array<std::array<double, 3>, 3> col{};
  // Since the transform is affine, the voxel difference for one unit along axis j is column j of
  // its linear part.
  for (std::size_t j = 0; j < 3; ++j) {
    std::array<double, 3> w = cw;
    w[j] += 1;
    const auto v = xf.to_voxel(w);
    for (std::size_t r = 0; r < 3; ++r) col[j][r] = v[r] - t0[r];
  }
  const auto& off = _canvas._closeup_offset;
  std::array<float, 16> m{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t j = 0; j < 3; ++j) m[4 * r + j] = static_cast<float>(col[j][r] / size[r]);
    // The local origin is the current point, so its voxel, less the block's offset, gives the
    // translation. Voxel 100 in a block that starts at 64 and is 64 wide lands at 36 / 64 =
    // 0.5625.
    m[4 * r + 3] = static_cast<float>((t0[r] - off[r]) / size[r]);
  }
  m[15] = 1;
  // The row-major constructor flags the matrix as general.
  _matrices.cube = QMatrix4x4(m.data());
}

// Slot 0 of the pool never holds a texture; its next_free heads the list of free slots. Clearing
// _cube_tex first makes a second call do nothing, and the texture is deleted only with its last
// reference.
void Canvas::PRIV::releaseCubeTexture() {
  auto& pool = _shared->cube_textures;
  const auto i = static_cast<std::size_t>(_cube_tex);
  _cube_tex = 0;
  if (i == 0 || i >= pool.size() || pool[i].refc == 0) return;
  if (--pool[i].refc > 0) return;
  if (pool[i].tex) _funcs.glDeleteTextures(1, &pool[i].tex);
  _check();
  pool[i].tex = 0;
  // With 5 at the head, releasing slot 3 links 3 to 5 and makes 3 the head.
  pool[i].next_free = pool[0].next_free;
  pool[0].next_free = static_cast<std::uint32_t>(i);
}

// Needs a current GL context and a pool that already has slot 0. A block whose plan is refused
// still gets a slot, with tex left at 0, which paintVolumeImpl takes as nothing to draw.
void Canvas::PRIV::updateCubeTexture() {
  print("update cube ", 1);
  releaseCubeTexture();
  const cube& block = _canvas._closeup_cube;
  if (!block) return;
  auto& pool = _shared->cube_textures;
  std::uint32_t i = pool[0].next_free;
  if (i != 0) {
    // The head must move on before the slot is reset, because the reset overwrites its link.
    pool[0].next_free = pool[i].next_free;
    pool[i] = CubeTexture{};
  } else {
    pool.push_back(CubeTexture{});
    i = static_cast<std::uint32_t>(pool.size() - 1);
  }
  GLint max_size = 0;
  _funcs.glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max_size);
  _check();
  const cube_texture_plan plan = plan_cube_texture(block, max_size);
  const auto sizes = block.sizes();
  print("update tex ", static_cast<unsigned>(block.type()), ":", block.ystride() / std::max(1u, cube_type_bytes(block.type())),
        ":", sizes[1], ":", sizes[2]);
  if (plan.refusal) {
    print("update tex: no texture: ", plan.refusal);
  } else {
    if (plan.internal_format == GL_R8) print("update tex ", 8);
    if (plan.internal_format == GL_R32F) print("update tex ", 32);
    // Taken only after the push_back above, which may move the pool's elements.
    CubeTexture& t = pool[i];
    _funcs.glGenTextures(1, &t.tex);
    _check();
    _funcs.glActiveTexture(GL_TEXTURE1);
    _funcs.glBindTexture(GL_TEXTURE_3D, t.tex);
    // Only level 0 is uploaded, and GL's default minifying filter wants mipmaps, without which the
    // texture would be incomplete.
    _funcs.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    _funcs.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    _funcs.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    _funcs.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    _funcs.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    _check();
    // Rows of any length are tightly packed at the block's stride.
    _funcs.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    _funcs.glTexImage3D(GL_TEXTURE_3D, 0, plan.internal_format, plan.size[0], plan.size[1], plan.size[2], 0, GL_RED,
                        plan.texel_type, block.data());
    // Back to GL's default, so that other uploads are not affected.
    _funcs.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    _check();
  }
  ++pool[i].refc;
  _cube_tex = static_cast<int>(i);
}

}  // namespace tulk::proofread
