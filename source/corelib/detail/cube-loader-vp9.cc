/*
 * Turns a WebM stream into cube slices in two stages. The constructor runs probe(), which rewinds
 * the stream, feeds it through MyMkvReader to libwebm's parser and lets WebmScan gather the track
 * size, the tag and the compressed frames; it then decodes the first frame to settle the voxel
 * type. do_load() later starts a fresh decoder, feeds it the stored frames in file order and
 * copies the luma planes to successive slices. The stages share _frames, _track_size, _16to12 and
 * _probed, so loading no longer touches the stream.
 */
#include "corelib/detail/cube-loader-vp9.hh"

#include <algorithm>
#include <cstring>
#include <exception>
#include <ios>
#include <memory>
#include <string>
#include <utility>

#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <webm/callback.h>
#include <webm/webm_parser.h>

#include "corelib/print.hh"
#include "corelib/streambuf.hh"

webm::Status MyMkvReader::Read(std::size_t num_to_read, std::uint8_t* buffer, std::uint64_t* num_actually_read) {
  *num_actually_read = 0;
  if (num_to_read == 0) return webm::Status(webm::Status::kOkCompleted);
  try {
    std::size_t done = 0;
    // One sgetn call may deliver less than asked, so the loop goes on until the request is met or
    // a call yields nothing; a single call asks for at most 2^30 bytes.
    while (done < num_to_read) {
      const auto want = static_cast<std::streamsize>(std::min<std::size_t>(num_to_read - done, 1 << 30));
      const auto got = _file.sgetn(reinterpret_cast<char*>(buffer) + done, want);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    _pos += done;
    *num_actually_read = done;
    if (done == num_to_read) return webm::Status(webm::Status::kOkCompleted);
    // A short read with some bytes is partial success; end of file is reported only when nothing
    // was read.
    return webm::Status(done ? webm::Status::kOkPartial : webm::Status::kEndOfFile);
  } catch (const std::exception&) {
    return webm::Status(stream_failed);
  }
}

webm::Status MyMkvReader::Skip(std::uint64_t num_to_skip, std::uint64_t* num_actually_skipped) {
  *num_actually_skipped = 0;
  if (num_to_skip == 0) return webm::Status(webm::Status::kOkCompleted);
  // Called before the _length test because it also measures the length. Its 0 can mean either the
  // end or an unknown length, and only _length tells them apart.
  const std::uint64_t rest = remaining();
  if (_length < 0) return webm::Status(stream_failed);
  const std::uint64_t n = std::min(num_to_skip, rest);
  try {
    const auto p = _file.pubseekoff(static_cast<std::streamoff>(n), std::ios_base::cur, std::ios_base::in);
    // The seek is relative, but its result must equal the tracked absolute position; otherwise
    // _pos would no longer describe the stream.
    if (p != std::streampos(static_cast<std::streamoff>(_pos + n))) return webm::Status(stream_failed);
  } catch (const std::exception&) {
    return webm::Status(stream_failed);
  }
  _pos += n;
  *num_actually_skipped = n;
  if (n == num_to_skip) return webm::Status(webm::Status::kOkCompleted);
  return webm::Status(n ? webm::Status::kOkPartial : webm::Status::kEndOfFile);
}

bool MyMkvReader::rewind() noexcept {
  try {
    if (_file.pubseekpos(0, std::ios_base::in) != std::streampos(0)) return false;
  } catch (const std::exception&) {
    return false;
  }
  // Reset only after the seek succeeded, so a failed rewind leaves the old position on record.
  _pos = 0;
  return true;
}

std::uint64_t MyMkvReader::remaining() noexcept {
  // The length is measured on first need by seeking to the end and back. It is kept only if both
  // seeks worked; otherwise it stays -1 and the next call tries again.
  if (_length < 0) {
    try {
      const std::streamoff end = _file.pubseekoff(0, std::ios_base::end, std::ios_base::in);
      const std::streamoff back = _file.pubseekpos(static_cast<std::streamoff>(_pos), std::ios_base::in);
      if (end >= 0 && back == static_cast<std::streamoff>(_pos)) _length = end;
    } catch (const std::exception&) {
      return 0;
    }
  }
  // A position beyond the measured end gives 0 instead of an unsigned wrap to a huge count.
  if (_length < 0 || static_cast<std::uint64_t>(_length) < _pos) return 0;
  return static_cast<std::uint64_t>(_length) - _pos;
}

namespace {

// Positive codes are free for users of libwebm, whose own are zero or negative. These two must
// also differ from MyMkvReader::stream_failed, which is 1.
constexpr std::int32_t frame_unreadable = 2;
constexpr std::int32_t element_unreadable = 3;

// Collects what the probe needs in one pass over the file: the first VP9
// video track, the 16-to-12 tag and the frames of that track (laced frames
// one by one).
class WebmScan final : public webm::Callback {
 public:
  WebmScan(MyMkvReader& file, std::vector<std::vector<std::uint8_t>>& frames) : _file(file), _frames(frames) {}

  bool has_track = false;
  std::uint64_t track_number = 0, width = 0, height = 0;
  bool tag_16to12 = false;

  webm::Status OnTrackEntry(const webm::ElementMetadata&, const webm::TrackEntry& t) override {
    // Later VP9 tracks are ignored once one is taken, so number and size come from the same entry.
    if (!has_track && t.track_type.value() == webm::TrackType::kVideo && t.codec_id.value() == "V_VP9") {
      has_track = true;
      track_number = t.track_number.value();
      width = t.video.value().pixel_width.value();
      height = t.video.value().pixel_height.value();
    }
    return ok();
  }

  webm::Status OnTag(const webm::ElementMetadata&, const webm::Tag& tag) override {
    // Only the name counts, not the tag's value or target. The flag is sticky across several tags
    // and is read after the parse, so tags may follow the clusters.
    for (const auto& simple : tag.tags)
      if (simple.value().name.value() == "Tulk16to12") tag_16to12 = true;
    return ok();
  }

  // The parser fills strings and binary elements to their declared size: a
  // size beyond the rest of the file ends the parse (not a WebM file)
  // before it is allocated.
  // Segments, clusters and blocks may exceed a file cut short: their
  // leading frames still count, and a frame is checked by itself.
  webm::Status OnElementBegin(const webm::ElementMetadata& m, webm::Action* action) override {
    *action = webm::Action::kRead;
    using webm::Id;
    const bool streamed = m.id == Id::kSegment || m.id == Id::kCluster || m.id == Id::kBlockGroup ||
                          m.id == Id::kBlock || m.id == Id::kSimpleBlock;
    if (m.size != webm::kUnknownElementSize && !streamed && m.size > _file.remaining())
      return webm::Status(element_unreadable);
    return ok();
  }

  webm::Status OnSimpleBlockBegin(const webm::ElementMetadata&, const webm::SimpleBlock& b,
                                  webm::Action* action) override {
    *action = ours(b) ? webm::Action::kRead : webm::Action::kSkip;
    return ok();
  }

  webm::Status OnBlockBegin(const webm::ElementMetadata&, const webm::Block& b, webm::Action* action) override {
    *action = ours(b) ? webm::Action::kRead : webm::Action::kSkip;
    return ok();
  }

  // A frame larger than the rest of the file cannot be there: refused
  // before anything is allocated for it.
  webm::Status OnFrame(const webm::FrameMetadata&, webm::Reader* reader, std::uint64_t* bytes_remaining) override {
    if (*bytes_remaining > _file.remaining()) return webm::Status(frame_unreadable);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(*bytes_remaining));
    // Reads may be partial: bytes are counted before the status is looked at, and a read that
    // gives nothing ends the loop, which could otherwise spin forever.
    std::size_t done = 0;
    while (done < frame.size()) {
      std::uint64_t got = 0;
      const webm::Status s = reader->Read(frame.size() - done, frame.data() + done, &got);
      done += static_cast<std::size_t>(got);
      *bytes_remaining -= got;
      if (!s.ok() || got == 0) return webm::Status(frame_unreadable);
    }
    // Arrival order becomes the z order of the slices.
    _frames.push_back(std::move(frame));
    return ok();
  }

 private:
  static webm::Status ok() { return webm::Status(webm::Status::kOkCompleted); }
  // Until a matching track entry has been seen no block qualifies, so blocks placed ahead of it
  // are skipped.
  bool ours(const webm::Block& b) const { return has_track && b.track_number == track_number; }

  MyMkvReader& _file;
  std::vector<std::vector<std::uint8_t>>& _frames;
};

// One libvpx VP9 decoder with one thread, for one probe or one load.
class vp9_decoder {
 public:
  vp9_decoder(std::uint64_t width, std::uint64_t height) {
    vpx_codec_dec_cfg_t cfg{};
    cfg.threads = 1;
    cfg.w = static_cast<unsigned>(width);
    cfg.h = static_cast<unsigned>(height);
    if (vpx_codec_dec_init(&_ctx, vpx_codec_vp9_dx(), &cfg, 0) != VPX_CODEC_OK)
      tulk::report("Failed to init decoder: ", vpx_codec_error(&_ctx));
    _open = true;
  }
  // Covers the paths where an error leaves the scope before close(); a destroy failure is ignored
  // here, while close() reports it.
  ~vp9_decoder() {
    if (_open) vpx_codec_destroy(&_ctx);
  }
  vp9_decoder(const vp9_decoder&) = delete;
  vp9_decoder& operator=(const vp9_decoder&) = delete;

  void decode(const std::vector<std::uint8_t>& frame) {
    // A null iterator makes next_image() start at the first picture of this call; keeping the old
    // one would continue a finished list.
    _iter = nullptr;
    if (vpx_codec_decode(&_ctx, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 50) != VPX_CODEC_OK)
      tulk::report("Failed to decode frame: ", vpx_codec_error(&_ctx));
  }
  void flush() {
    _iter = nullptr;
    // Null data with size 0 is libvpx's signal to flush.
    if (vpx_codec_decode(&_ctx, nullptr, 0, nullptr, 0) != VPX_CODEC_OK)
      tulk::report("Failed to flush frame: ", vpx_codec_error(&_ctx));
  }
  // The next picture of the last decode call, or null.
  const vpx_image_t* next_image() { return vpx_codec_get_frame(&_ctx, &_iter); }

  void close() {
    // Cleared first, so the destructor does not destroy the context a second time when the report
    // below throws.
    _open = false;
    if (vpx_codec_destroy(&_ctx) != VPX_CODEC_OK)
      tulk::report("Failed to destroy decoder: ", vpx_codec_error(&_ctx));
  }

 private:
  vpx_codec_ctx_t _ctx{};
  vpx_codec_iter_t _iter = nullptr;
  bool _open = false;
};

// Built at compile time, one entry for each 12-bit code. Code 1000 stays 1000, 1024 gives 1025,
// 1536 gives 1025 x 2 = 2050, and the largest, 4095, gives 2047 x 32 = 65504, which still fits 16
// bits.
constexpr auto decode_table = [] {
  std::array<std::uint16_t, 4096> t{};
  for (unsigned d = 0; d < t.size(); ++d) t[d] = tulk16to12_decode(static_cast<std::uint16_t>(d));
  return t;
}();

void check_size(const vpx_image_t& img, std::array<std::uint64_t, 2> track) {
  // Slices are laid out for the track's size, so this must run before copy_image(), which trusts
  // the picture's own width and height.
  if (img.d_w != track[0] || img.d_h != track[1]) tulk::report("Failed to decode frame: size mismatch");
}

// Copies the luma plane of one picture into a slice, row by row.
void copy_image(const vpx_image_t& img, char* slice, std::int64_t ystride, tulk::cube_type type, bool map16to12) {
  const unsigned w = img.d_w, h = img.d_h;
  for (unsigned y = 0; y < h; ++y) {
    // The decoder's stride is in bytes and may exceed the row's width, so source and target rows
    // are each located by their own stride.
    const unsigned char* src = img.planes[VPX_PLANE_Y] + static_cast<std::ptrdiff_t>(y) * img.stride[VPX_PLANE_Y];
    char* dst = slice + static_cast<std::ptrdiff_t>(y) * ystride;
    if (type == tulk::cube_type::u8) {
      std::memcpy(dst, src, w);
    } else if (!map16to12) {
      std::memcpy(dst, src, std::size_t{w} * 2);
    } else {
      for (unsigned x = 0; x < w; ++x) {
        std::uint16_t d;
        // Samples go through memcpy because neither pointer is known to be aligned for 16-bit
        // access; the mask below keeps the index inside the table.
        std::memcpy(&d, src + 2 * x, 2);
        std::memcpy(dst + 2 * x, &decode_table[d & 4095], 2);
      }
    }
  }
}

}  // namespace

WebmLoader::WebmLoader(tulk::Streambuf& file) : tulk::cube_loader(file), _reader(file) { _probed = probe(); }

bool WebmLoader::probe() {
  // The stream may have been read before, and _pos has to agree with it from the first byte on.
  if (!_reader.rewind()) return false;
  WebmScan scan(_reader, _frames);
  webm::WebmParser parser;
  const webm::Status status = parser.Feed(&scan, &_reader);
  // An unreadable frame is an error for the caller, while other parse failures just mean the file
  // is not usable by this loader.
  if (status.code == frame_unreadable) tulk::report("Failed to read frame.");
  _16to12 = scan.tag_16to12;
  if (!status.completed_ok() || !scan.has_track) return false;
  // Set before the remaining checks, so is_vp9() can be true while probed() is false, for instance
  // for a track without frames.
  _vp9 = true;
  _track_size = {scan.width, scan.height};
  if (_frames.empty()) return false;

  vp9_decoder dec(scan.width, scan.height);
  dec.decode(_frames.front());
  const vpx_image_t* img = dec.next_image();
  tulk::cube_type type = tulk::cube_type::unknown;
  // Without a picture, or with another format, the type stays unknown and the probe fails after
  // the decoder is closed.
  if (img && img->fmt == VPX_IMG_FMT_I420) type = tulk::cube_type::u8;
  if (img && img->fmt == VPX_IMG_FMT_I42016) type = tulk::cube_type::u16;
  if (img) check_size(*img, _track_size);
  dec.close();
  if (type == tulk::cube_type::unknown) return false;

  // Track sizes are unsigned 64-bit values from the file. Capping them at 2^31, one above the
  // int32 maximum, keeps the casts from turning a huge width negative while it still shows as too
  // big.
  constexpr std::uint64_t too_big = std::uint64_t{1} << 31;
  const std::array<std::int64_t, 3> sizes{static_cast<std::int64_t>(std::min(scan.width, too_big)),
                                          static_cast<std::int64_t>(std::min(scan.height, too_big)),
                                          static_cast<std::int64_t>(_frames.size())};
  switch (tulk::check_cube_sizes(sizes, tulk::cube_type_bytes(type))) {
    case tulk::cube_sizes_check::ok:
      break;
    case tulk::cube_sizes_check::wrong_size:
      return false;
    case tulk::cube_sizes_check::too_large:
      tulk::report("image too large");
  }
  // Narrowing to 32 bits has to wait until the size check has passed.
  set_info(type, {static_cast<std::int32_t>(sizes[0]), static_cast<std::int32_t>(sizes[1]),
                  static_cast<std::int32_t>(sizes[2])});
  return true;
}

void WebmLoader::do_load(char* buf, std::int64_t ystride, std::int64_t zstride) {
  if (!_probed) return;
  const std::size_t depth = _frames.size();
  tulk::print("i ", 0, ", ", depth);
  // VP9 frames can refer to earlier ones, so each load starts over with a new decoder at the first
  // frame.
  vp9_decoder dec(_track_size[0], _track_size[1]);
  std::size_t z = 0;
  auto take_images = [&] {
    bool any = false;
    while (const vpx_image_t* img = dec.next_image()) {
      any = true;
      // Surplus pictures are still drained from the decoder, but not written, since slice z would
      // lie past the end of the volume.
      if (z >= depth) continue;
      check_size(*img, _track_size);
      copy_image(*img, buf + static_cast<std::int64_t>(z) * zstride, ystride, _type, _16to12);
      ++z;
    }
    return any;
  };
  bool last_gave_image = false;
  for (const auto& frame : _frames) {
    dec.decode(frame);
    last_gave_image = take_images();
  }
  // When the last frame gave a picture, flushing repeats until a round yields none, which picks up
  // pictures the decoder still held back.
  if (last_gave_image) {
    do dec.flush();
    while (take_images());
  }
  dec.close();
  // z counts written slices, not frames fed: three frames that yield two pictures leave z at 2,
  // and the load fails.
  if (z < depth) tulk::report("Failed to decode frame: missing frames");
}

std::unique_ptr<tulk::cube_loader> tulk::make_cube_loader_webm(Streambuf& file) {
  // The parse and the trial decode run inside this call, so their errors surface here and not at
  // load time.
  return std::make_unique<WebmLoader>(file);
}
