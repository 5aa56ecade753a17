/*
 * Feeds libde265 and pulls its pictures back out. push() only queues units; finish() flushes the
 * input, then alternates decode steps with reading the warnings and emptying the output queue, so
 * pictures reach the callback while decoding still goes on. The first failure ends the run, and
 * pictures handed out before it are not taken back.
 */
#include "corelib/detail/cube-loader-hevc-decoder.hh"

#include <libde265/de265.h>

#include <mutex>
#include <new>

namespace {

std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

// Warnings that say nothing about the stream itself.
bool harmless(de265_error w) {
  return w == DE265_WARNING_NO_WPP_CANNOT_USE_MULTITHREADING || w == DE265_WARNING_NUMBER_OF_THREADS_LIMITED_TO_MAXIMUM;
}

}  // namespace

hevc_decoder::hevc_decoder() {
  {
    std::lock_guard lock(library_mutex());
    _ctx = de265_new_decoder();
  }
  if (!_ctx) throw std::bad_alloc();
  // Hash SEI, when the encoder wrote it, catches damage the syntax misses.
  de265_set_parameter_bool(_ctx, DE265_DECODER_PARAM_BOOL_SEI_CHECK_HASH, 1);
}

hevc_decoder::~hevc_decoder() {
  std::lock_guard lock(library_mutex());
  de265_free_decoder(_ctx);
}

bool hevc_decoder::push(std::span<const std::uint8_t> nal) {
  return de265_isOK(de265_push_NAL(_ctx, nal.data(), static_cast<int>(nal.size()), 0, nullptr));
}

bool hevc_decoder::damaged() {
  bool bad = false;
  // Reads on after a damaging warning, so that none stays queued for the next call.
  for (de265_error w; (w = de265_get_warning(_ctx)) != DE265_OK;)
    if (!harmless(w)) bad = true;
  return bad;
}

bool hevc_decoder::drain(const std::function<bool(const hevc_picture&)>& on_picture) {
  while (const de265_image* img = de265_get_next_picture(_ctx)) {
    int stride = 0;
    const std::uint8_t* luma = de265_get_image_plane(img, 0, &stride);
    // Points into the library's own picture, so the callback must copy the samples it keeps.
    const hevc_picture p{luma,
                         stride,
                         de265_get_image_width(img, 0),
                         de265_get_image_height(img, 0),
                         de265_get_bits_per_pixel(img, 0),
                         de265_get_chroma_format(img) != de265_chroma_mono};
    if (!luma || !on_picture(p)) return false;
  }
  return true;
}

bool hevc_decoder::finish(const std::function<bool(const hevc_picture&)>& on_picture) {
  if (!de265_isOK(de265_flush_data(_ctx))) return false;
  for (int more = 1; more;) {
    const de265_error err = de265_decode(_ctx, &more);
    if (err == DE265_ERROR_IMAGE_BUFFER_FULL) {
      // A full buffer is no error while a picture waits, since drain() below makes room; with none
      // waiting the loop could not advance.
      if (!de265_peek_next_picture(_ctx)) return false;
      more = 1;
    } else if (err == DE265_ERROR_WAITING_FOR_INPUT_DATA) {
      // After the flush no input can follow, so this is the normal end.
      more = 0;
    } else if (!de265_isOK(err)) {
      return false;
    }
    if (damaged() || !drain(on_picture)) return false;
  }
  return !damaged() && drain(on_picture);
}
