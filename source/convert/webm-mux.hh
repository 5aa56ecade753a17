// WebM writing for the cube encoder: the writer interface the muxer writes
// through, its two implementations (a growing in-memory file and a stdio
// file), and a small Matroska muxer for one video track.
//
// Debian's libwebm carries only the parser, so the muxer is our own: EBML
// header, then one Segment holding a SeekHead, Info (timecode scale in ns,
// muxing and writing application, duration), Tracks (one video track),
// Tags (optional simple tags), Clusters of SimpleBlocks (a new cluster at
// every key frame and before a block's time would leave the 16-bit range),
// and Cues (one point per cluster). Sizes and the SeekHead are written as
// fixed-width placeholders and filled in by finalize(), which seeks back
// through the writer; so the writer must be seekable.
//
//   mem_file_writer out;
//   webm_muxer mux(out, {.width = w, .height = h, .writing_app = app});
//   mux.add_frame(data, n, timestamp_ns, key);
//   mux.finalize();
//   mem_file file = out.take();
//
// Errors: writer failures and misuse are std::runtime_error ("error write
// file", "webm: ..."). One muxer and its writer are used by one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "corelib/mem-file.hh"

namespace tulk::convert {

// Byte sink with a position that can be moved back over written bytes.
class mkv_writer {
 public:
  virtual ~mkv_writer() = default;
  // Writes n bytes at the position and advances it; 0 on success.
  virtual int Write(const void* buf, std::uint32_t n) = 0;
  virtual std::int64_t Position() const = 0;
  // Moves the position to p (never beyond the length); 0 on success.
  virtual int Position(std::int64_t p) = 0;
  virtual bool Seekable() const = 0;
  virtual void ElementStartNotify(std::uint64_t, std::int64_t) {}
};

// Writes into a mutable_mem_file: bytes before its end are
// overwritten, the rest appended.
class mem_file_writer final : public mkv_writer {
 public:
  mem_file_writer() : _file(false) {}
  int Write(const void* buf, std::uint32_t n) override;
  std::int64_t Position() const override { return static_cast<std::int64_t>(_pos); }
  int Position(std::int64_t p) override;
  bool Seekable() const override { return true; }
  // The file written so far; the writer is spent afterwards.
  mem_file take() { return mem_file(std::move(_file)); }

 private:
  mutable_mem_file _file;
  std::uint64_t _pos = 0;
};

// Writes to an open stdio file it does not own.
class file_writer final : public mkv_writer {
 public:
  explicit file_writer(std::FILE* f) : _f(f) {}
  int Write(const void* buf, std::uint32_t n) override;
  std::int64_t Position() const override;
  int Position(std::int64_t p) override;
  bool Seekable() const override { return true; }

 private:
  std::FILE* _f;
};

struct webm_track {
  std::uint32_t width = 0, height = 0;
  std::string codec_id = "V_VP9";
  std::string writing_app;
  std::uint64_t timecode_scale = 1000000;  // ns per timecode unit
  std::vector<std::pair<std::string, std::string>> simple_tags;
};

class webm_muxer {
 public:
  // Writes the EBML header and everything before the first cluster.
  webm_muxer(mkv_writer& out, webm_track track);
  webm_muxer(const webm_muxer&) = delete;
  webm_muxer& operator=(const webm_muxer&) = delete;

  // One frame of track 1; timestamps must not decrease.
  void add_frame(const void* data, std::size_t n, std::uint64_t timestamp_ns, bool key);
  // Closes the last cluster, writes the cues and fills in the sizes, the
  // duration and the SeekHead; the position ends at the file's end.
  void finalize();

 private:
  void write(const void* p, std::size_t n);
  void close_cluster();

  mkv_writer& _out;
  webm_track _track;
  std::int64_t _segment_size_pos = 0, _segment_data = 0;
  std::int64_t _seekhead_pos = 0, _info_pos = 0, _duration_pos = 0, _tracks_pos = 0, _tags_pos = -1;
  std::int64_t _cluster_pos = -1;  // position of the open cluster's ID
  std::uint64_t _cluster_time = 0, _last_time = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> _cues;  // time, cluster offset in segment
  bool _finalized = false;
};

}  // namespace tulk::convert
