// Block maxima of an image cube, which let the volume pass step over
// whole blocks of a ray that cannot change its maximum-intensity
// projection.
//
// Format: the result is a cube of the source's voxel type with one voxel
// per block of `edge`^3 texels (the last block of an axis may be shorter).
// The texels are the 3-D texture's: each row's padding counts, as it does
// in the texture. Each voxel holds the largest texel of its block and of a
// one-texel margin around it (clamped at the faces), so it bounds every
// linearly filtered sample whose position lies in the block, up to half a
// texel beyond it. A float NaN counts as +infinity: such a block is never
// stepped over.
//
//   const tulk::cube blocks = tulk::show::block_maxima(c, 8);
//
// BlockMaxima carries a result beside a handle of the cube it was made
// from, so that it is never applied to another cube: the maxima are made on
// the worker pool and reach the GUI thread's texture upload with their cube.
//
// Ownership: the result is a new cube; the source is only read.
// Threads: any; no shared state. Errors: only std::bad_alloc.
// Types: 8- and 16-bit unsigned and 32-bit float, what the texture takes;
// any other type gives an empty handle.
#pragma once

#include "corelib/cube.hh"

namespace tulk::show {

cube block_maxima(const cube& c, unsigned edge);

struct BlockMaxima {
  cube source;  // the voxels the maxima were made from
  cube blocks;
  // The maxima when they were made from c's voxels, else an empty handle.
  const cube& of(const cube& c) const noexcept {
    static const cube none;
    return source && c && source.data() == c.data() ? blocks : none;
  }
};

}  // namespace tulk::show
