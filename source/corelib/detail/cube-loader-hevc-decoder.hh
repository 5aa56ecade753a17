// hevc_decoder: the HEVC decoder behind HevcLoader, a small adapter over
// libde265. It takes NAL units (start codes removed), decodes them in one
// thread and hands out the pictures in output (POC) order, cropped to the
// conformance window.
//
//   hevc_decoder dec;
//   for (auto nal : units) dec.push(nal);
//   bool ok = dec.finish([&](const hevc_picture& p) { ...; return true; });
//
// A decoding error, or a warning that the stream is damaged, makes finish()
// return false; so does a callback that returns false. Nothing throws for
// a bad stream; only std::bad_alloc passes.
//
// Threads: the library sets up and frees process-wide tables, so creation
// and destruction of decoders take one process-wide mutex. A decoder is
// used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>



struct hevc_picture {
  const std::uint8_t* luma;  // samples of more than 8 bits are 16-bit words
  std::int64_t stride;       // bytes from one luma row to the next
  int width, height;         // cropped luma size
  int bits;                  // luma bit depth
  bool chroma;               // whether the stream carries chroma planes
};

class hevc_decoder {
 public:
  hevc_decoder();
  ~hevc_decoder();
  hevc_decoder(const hevc_decoder&) = delete;
  hevc_decoder& operator=(const hevc_decoder&) = delete;

  // Queues one NAL unit; false when the library refuses it.
  bool push(std::span<const std::uint8_t> nal);
  // Ends the input and decodes everything queued.
  bool finish(const std::function<bool(const hevc_picture&)>& on_picture);

 private:
  bool drain(const std::function<bool(const hevc_picture&)>& on_picture);
  bool damaged();

  void* _ctx = nullptr;  // de265_decoder_context, an opaque type of the library
};
