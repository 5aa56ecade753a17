// tulk::cube_builder: loads image data in the background. A caller names a
// channel of the image catalog and a world position (a block of 2 x 2 x 2
// cubes around it, 3 x 3 x 3 when bigger), a voxel offset, or nothing (the
// whole file of an untiled channel); the builder's own load thread downloads
// the cube files, decodes them and assembles one voxel block, which the
// caller takes from a queue of results.
//
//   auto builder = std::make_shared<tulk::cube_builder>(io.get_executor(), pool);
//   std::function<void(const std::error_code&, int)> on_event = [&](auto& ec, int progress) {
//     for (auto out = builder->get(); out.cube || !out.url.empty(); out = builder->get())
//       ... out.cube is empty when a cube of the block failed (ec then carries
//           std::io_errc::stream) ...
//     ... progress: per mille of the pending cubes, 1001 once nothing is pending ...
//     builder->async_wait(on_event);
//   };
//   builder->async_wait(on_event);
//   builder->build(0, info, pos, false, nullptr, false);
//
// Requests: at most one tiled block (kind 1) and one whole image (kind 0)
// are pending; a newer request of a kind replaces the older one, whose
// downloads are dropped after at most one more file. Blocks always have the
// full extent of count x cube size per axis; voxels outside the image are
// not written. A cube file must fit its place: a file no loader reads fails
// with "Cannot read file: <url>", a file of another voxel type than the
// block's or larger than the cube size with "Cube file does not fit its
// place: <url>"; such a block is delivered with an empty cube.
//
// Threads: build, cancel, get_bbox, async_wait and get on the caller's
// threads; callbacks are posted to the executor given to the constructor,
// never run inline, and at most one is parked. The load thread only advances
// while that executor runs (download events reach it through it). Destroying
// the builder stops and joins the load thread, also on the executor's only
// thread: a step in progress is finished first, a wait for downloads is
// broken off. Builders of one process share their blocks: two builders
// asking for the same block decode each cube once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "corelib/cb-wrapper.hh"
#include "corelib/cube.hh"

namespace tulk {

class cube_builder_PRIV;

class cube_builder {
 public:
  struct Output {
    tulk::cube cube;  // empty when some cube of the block failed
    std::uint32_t channel = 0;
    std::array<std::uint32_t, 3> offset{};  // the block's first voxel; 0 for a whole image
    std::string url;                        // the channel's location
  };
  struct WaitOp : cb_wrapper_PRIV::op_base<void(const std::error_code&, int)> {};

  cube_builder(const boost::asio::any_io_executor& executor, boost::asio::thread_pool& pool);
  ~cube_builder();
  cube_builder(const cube_builder&) = delete;
  cube_builder& operator=(const cube_builder&) = delete;

  // The tiled block around a world position. cur: the offset of the block
  // the caller holds, or null; false when that block still fits (the
  // position lies in its central 0.618 on every axis, or the new block is
  // the same), when the position is not finite, or (clip) when the block
  // would lie outside the image. clip trims the block at the image border;
  // otherwise it is moved inside.
  bool build(unsigned channel, const cube_info& info, const std::array<double, 3>& pos, bool bigger,
             const std::array<unsigned, 3>* cur, bool clip);
  // The tiled block starting at a voxel offset (not aligned to the grid).
  void build(unsigned channel, const cube_info& info, const std::array<unsigned, 3>& offset, bool bigger);
  // The whole image of an untiled channel.
  void build(unsigned channel, const cube_info& info);

  // Parks the callback for the next event; a callback parked before is
  // destroyed uncalled. After an event that found none parked, the new one
  // is posted at once with the last progress and the error of a block that
  // failed meanwhile (std::io_errc::stream), none otherwise.
  static void do_wait(cube_builder_PRIV* priv, std::unique_ptr<WaitOp> op);
  template <class F>
  void async_wait(F&& fn) {
    do_wait(_priv.get(), cb_wrapper_PRIV::make<WaitOp>(std::forward<F>(fn)));
  }

  // The next result in queuing order, or an Output with an empty cube and
  // empty url (no result). A failed block carries its channel, offset and
  // url with an empty cube.
  Output get() const { return has_output() ? do_get() : Output{}; }
  Output do_get() const;

  // Download credentials are the downloader's business: ignored.
  void update_login(std::string&& user, std::string&& password);
  // Withdraws every pending request.
  void cancel();
  // The voxel box {x0, y0, z0, x1, y1, z1} (end exclusive, not clipped) of
  // the pending tiled request; false, box unchanged, when there is none.
  bool get_bbox(std::array<unsigned, 6>& box);

 private:
  // A result may be queued; read without a lock.
  bool has_output() const noexcept;

  std::shared_ptr<cube_builder_PRIV> _priv;
};

}  // namespace tulk
