// WebM/VP9 cube loader: a WebM file with one VP9 video track, one frame a
// z slice, the luma plane the voxels (u8 for 8-bit video, u16 for high bit
// depth). A simple tag "Tulk16to12" marks 16-bit cubes stored as 12-bit
// codes (see tulk16to12_decode); the loader undoes the code while copying.
//
// The container is parsed once, in the constructor, with libwebm's parser;
// the compressed frames stay in memory and load() decodes them with libvpx
// (one thread). A file that is not WebM, has no VP9 track or no frames, or
// whose first frame is no I420 picture gives a loader that is not valid.
//
// Errors (std::runtime_error): "Failed to read frame." (a frame the file
// cannot deliver), "Failed to init decoder: ", "Failed to decode frame: ",
// "Failed to flush frame: ", "Failed to destroy decoder: " followed by
// libvpx's text; "Failed to decode frame: size mismatch" for a picture of
// another size than the track's, "Failed to decode frame: missing frames"
// when fewer pictures than frames come out; "image too large" for a volume
// above max_cube_bytes. A failed load leaves the slices written so far.
//
// Threads: one loader on one thread; decoders are private to each call.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <webm/reader.h>

#include "corelib/cube-loader.hh"

// The file as libwebm's reader: the whole stream is present, so a read that
// cannot be satisfied is the end of the file. Stream exceptions become the
// status stream_failed, which ends the parse.
class MyMkvReader : public webm::Reader {
 public:
  static constexpr std::int32_t stream_failed = 1;

  explicit MyMkvReader(tulk::Streambuf& file) : _file(file) {}

  webm::Status Read(std::size_t num_to_read, std::uint8_t* buffer, std::uint64_t* num_actually_read) override;
  webm::Status Skip(std::uint64_t num_to_skip, std::uint64_t* num_actually_skipped) override;
  std::uint64_t Position() const override { return _pos; }

  // Moves to the start of the file; false when the stream cannot.
  bool rewind() noexcept;
  // Bytes from the position to the end of the file (0 when unknown).
  std::uint64_t remaining() noexcept;

 private:
  tulk::Streambuf& _file;
  std::uint64_t _pos = 0;
  std::int64_t _length = -1;
};

// The 16-bit value of a 12-bit code of the conversion tool's piecewise
// logarithmic mapping: codes below 1024 are exact, a larger code d stands
// for ((d mod 512) x 2 + 1025) x 2^(d / 512 - 2).
constexpr std::uint16_t tulk16to12_decode(std::uint16_t d) noexcept {
  d &= 4095;
  if (d < 1024) return d;
  return static_cast<std::uint16_t>(((d % 512u) * 2u + 1025u) << (d / 512u - 2u));
}

class WebmLoader final : public tulk::cube_loader {
 public:
  explicit WebmLoader(tulk::Streambuf& file);

  bool probed() const noexcept { return _probed; }
  bool is_vp9() const noexcept { return _vp9; }
  bool is_16to12() const noexcept { return _16to12; }

 private:
  void do_load(char* buf, std::int64_t ystride, std::int64_t zstride) override;
  bool probe();
  void probe_pixel_format();

  MyMkvReader _reader;
  std::vector<std::vector<std::uint8_t>> _frames;
  std::array<std::uint64_t, 2> _track_size{};
  bool _probed = false;
  bool _vp9 = false;
  bool _16to12 = false;
};
