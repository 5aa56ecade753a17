// The way cubes from the cube builder reach the screen: the GUI thread
// hands the new ones to the worker pool, which makes their block maxima
// (tens of milliseconds for a large image), and the batch comes back to
// the GUI thread, where cubes and maxima are installed together and the
// frame and a waiting script learn of them.
//
// Batches of one session run one after the other (a strand of the pool),
// so a later image never gives way to an earlier one. The pool step only
// reads the cubes; the session is touched on the GUI thread alone.
// Errors: a batch whose maxima fail (memory) arrives without them, and the
// texture upload makes them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "corelib/cube.hh"

namespace tulk::show {

class Session;
struct _MainWindow;
using MainWindow = _MainWindow;

// One cube of a batch.
struct ArrivedCube {
  std::uint32_t channel = 0;
  bool tiled = false;                     // a block of a tiled channel
  std::array<std::uint32_t, 3> offset{};  // its first voxel
  cube image;
  cube maxima;  // filled by the pool step
};

// The pool step: each cube's block maxima for the renderer's block edge.
void make_block_maxima(std::vector<ArrivedCube>& batch);

class ImageArrivalTask {
 public:
  // GUI thread.
  static void post(std::shared_ptr<Session> session, std::vector<ArrivedCube> batch);

 private:
  ImageArrivalTask(std::shared_ptr<Session> session, std::vector<ArrivedCube> batch)
      : _session(std::move(session)), _batch(std::move(batch)) {}
  void operator()();
  static void finish(Session& s, MainWindow* window, std::vector<ArrivedCube>& batch);

  std::shared_ptr<Session> _session;
  std::vector<ArrivedCube> _batch;
};

}  // namespace tulk::show
