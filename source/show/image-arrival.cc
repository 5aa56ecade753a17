/*
 * Carries a batch to the pool and back: post queues the task on the session's strand, the call
 * makes the maxima and sends the batch on, and finish installs it. Session and batch are moved
 * along at each step, so a task runs once.
 */
#include "show/image-arrival.hh"

#include <boost/asio/post.hpp>

#include <exception>

#include "corelib/print.hh"
#include "show/gui-completion.hh"
#include "show/renderer.hh"
#include "show/session.hh"
#include "show/volume-blocks.hh"

namespace tulk::show {

void make_block_maxima(std::vector<ArrivedCube>& batch) {
  for (ArrivedCube& a : batch) a.maxima = block_maxima(a.image, Renderer::BLOCK_EDGE);
}

void ImageArrivalTask::post(std::shared_ptr<Session> session, std::vector<ArrivedCube> batch) {
  // Taken first, because session is null once it has moved into the task.
  auto& strand = session->_image_strand;
  boost::asio::post(strand, [task = ImageArrivalTask(std::move(session), std::move(batch))]() mutable { task(); });
}

void ImageArrivalTask::operator()() {
  try {
    make_block_maxima(_batch);
  } catch (const std::exception& e) {
    print("block maxima: ", e.what());
    // Maxima made before the failure are dropped too, so the batch arrives uniformly without them.
    for (ArrivedCube& a : _batch) a.maxima = cube();
  }
  try {
    post_gui_completion(std::move(_session), std::move(_batch), &ImageArrivalTask::finish);
  } catch (const std::exception& e) {
    print("image arrival lost: ", e.what());
  }
}

void ImageArrivalTask::finish(Session& s, MainWindow* window, std::vector<ArrivedCube>& batch) {
  --s._image_arrivals;
  if (s.install_cubes(batch)) s.image_changed(window);
  s.image_load_done(window);
}

}  // namespace tulk::show
