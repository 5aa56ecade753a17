/*
 * Turns encoded video frames into a WebM byte stream through an mkv_writer. The muxer's
 * constructor writes the header with placeholders and remembers where they lie, add_frame()
 * appends blocks and opens clusters, and finalize() appends the cues, then goes back to fill in
 * the sizes, the SeekHead and the duration. The put_ helpers build elements in strings, children
 * before their parent, because a parent's size precedes its body. Positions kept for patching are
 * absolute in the writer, while those stored in the file count from the Segment's first data byte.
 */
#include "convert/webm-mux.hh"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tulk::convert {
namespace {

// Element IDs (with their length markers).
enum : std::uint32_t {
  kEbml = 0x1A45DFA3,
  kEbmlVersion = 0x4286,
  kEbmlReadVersion = 0x42F7,
  kEbmlMaxIdLength = 0x42F2,
  kEbmlMaxSizeLength = 0x42F3,
  kDocType = 0x4282,
  kDocTypeVersion = 0x4287,
  kDocTypeReadVersion = 0x4285,
  kSegment = 0x18538067,
  kSeekHead = 0x114D9B74,
  kSeek = 0x4DBB,
  kSeekId = 0x53AB,
  kSeekPosition = 0x53AC,
  kVoid = 0xEC,
  kInfo = 0x1549A966,
  kTimecodeScale = 0x2AD7B1,
  kDuration = 0x4489,
  kMuxingApp = 0x4D80,
  kWritingApp = 0x5741,
  kTracks = 0x1654AE6B,
  kTrackEntry = 0xAE,
  kTrackNumber = 0xD7,
  kTrackUid = 0x73C5,
  kTrackType = 0x83,
  kFlagLacing = 0x9C,
  kCodecId = 0x86,
  kVideo = 0xE0,
  kPixelWidth = 0xB0,
  kPixelHeight = 0xBA,
  kDisplayWidth = 0x54B0,
  kDisplayHeight = 0x54BA,
  kStereoMode = 0x53B8,
  kTags = 0x1254C367,
  kTag = 0x7373,
  kTargets = 0x63C0,
  kSimpleTag = 0x67C8,
  kTagName = 0x45A3,
  kTagString = 0x4487,
  kCluster = 0x1F43B675,
  kTimecode = 0xE7,
  kSimpleBlock = 0xA3,
  kCues = 0x1C53BB6B,
  kCuePoint = 0xBB,
  kCueTime = 0xB3,
  kCueTrackPositions = 0xB7,
  kCueTrack = 0xF7,
  kCueClusterPosition = 0xF1,
};

// Room kept before Info for the SeekHead (four entries need 89 bytes).
constexpr std::size_t kSeekHeadRoom = 100;

// The constants already hold their length marker, so the bytes go out unchanged, highest first,
// and the value alone tells how many there are: 0xEC takes one byte, 0x4DBB two.
void put_id(std::string& b, std::uint32_t id) {
  const int bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>(id >> (8 * i));
}

// A size as an EBML variable-length integer of the given width (1 to 8).
void put_size(std::string& b, std::uint64_t v, int width) {
  // The marker bit sits just above the 7 * width value bits, so v must be smaller than it. Size 98
  // in one byte becomes 0x62 | 0x80 = 0xE2.
  const std::uint64_t marked = v | (std::uint64_t{1} << (7 * width));
  for (int i = width - 1; i >= 0; --i) b += static_cast<char>(marked >> (8 * i));
}

// Picks the shortest width. A size with all value bits set is reserved for "unknown", hence the -
// 1: 126 still fits one byte (0xFE), while 127 takes two (0x40 0x7F).
void put_size(std::string& b, std::uint64_t v) {
  int width = 1;
  while (width < 8 && v >= (std::uint64_t{1} << (7 * width)) - 1) ++width;
  put_size(b, v, width);
}

void put_bytes(std::string& b, std::uint32_t id, std::string_view body) {
  put_id(b, id);
  put_size(b, body.size());
  b += body;
}

// Width 0 means as few bytes as hold v, but at least one, so 0 is stored as a single zero byte and
// 1000000 (0x0F4240) takes three. A fixed width is for values whose length must be known
// beforehand.
void put_uint(std::string& b, std::uint32_t id, std::uint64_t v, int width = 0) {
  if (width == 0) {
    width = 1;
    while (width < 8 && (v >> (8 * width)) != 0) ++width;
  }
  std::string body;
  for (int i = width - 1; i >= 0; --i) body += static_cast<char>(v >> (8 * i));
  put_bytes(b, id, body);
}

void put_float(std::string& b, std::uint32_t id, double v) {
  put_uint(b, id, std::bit_cast<std::uint64_t>(v), 8);
}

// A four-byte ID gives an entry of 21 bytes: 3 + 4 for the ID, 3 + 8 for the position and 3 around
// both. The fixed position width keeps the SeekHead's size independent of the offsets.
std::string seek_entry(std::uint32_t id, std::uint64_t pos) {
  std::string id_bytes, e;
  put_id(id_bytes, id);
  put_bytes(e, kSeekId, id_bytes);
  put_uint(e, kSeekPosition, pos, 8);
  std::string seek;
  put_bytes(seek, kSeek, e);
  return seek;
}

}  // namespace

int mem_file_writer::Write(const void* buf, std::uint32_t n) {
  const char* p = static_cast<const char*>(buf);
  std::uint64_t left = n;
  // Over existing bytes first, then at the end.
  while (left > 0 && _pos < _file.length()) {
    const std::span<char> s = _file.head()->map(_pos);
    const std::uint64_t k = std::min<std::uint64_t>(left, s.size());
    std::memcpy(s.data(), p, k);
    p += k;
    left -= k;
    _pos += k;
  }
  while (left > 0) {
    const std::span<char> s = _file.map_tail();
    const std::uint64_t k = std::min<std::uint64_t>(left, s.size());
    std::memcpy(s.data(), p, k);
    _file.add_tail(k);
    p += k;
    left -= k;
    _pos += k;
  }
  return 0;
}

int mem_file_writer::Position(std::int64_t p) {
  // A position past the end is refused, since Write() would append at the tail and _pos would no
  // longer match where the bytes went.
  if (p < 0 || static_cast<std::uint64_t>(p) > _file.length()) return -1;
  _pos = static_cast<std::uint64_t>(p);
  return 0;
}

int file_writer::Write(const void* buf, std::uint32_t n) {
  return std::fwrite(buf, 1, n, _f) == n ? 0 : -1;
}

std::int64_t file_writer::Position() const { return ::ftello(_f); }

int file_writer::Position(std::int64_t p) { return ::fseeko(_f, p, SEEK_SET) == 0 ? 0 : -1; }

// Gathers the whole head in b and writes it once at the end. Until that write _out.Position()
// stays at the start, so adding b.size() gives the final position of whatever is appended next.
webm_muxer::webm_muxer(mkv_writer& out, webm_track track) : _out(out), _track(std::move(track)) {
  if (!_out.Seekable()) throw std::runtime_error("webm: writer cannot seek");
  std::string b, h;
  put_uint(h, kEbmlVersion, 1);
  put_uint(h, kEbmlReadVersion, 1);
  put_uint(h, kEbmlMaxIdLength, 4);
  put_uint(h, kEbmlMaxSizeLength, 8);
  put_bytes(h, kDocType, "webm");
  put_uint(h, kDocTypeVersion, 4);
  put_uint(h, kDocTypeReadVersion, 2);
  put_bytes(b, kEbml, h);

  put_id(b, kSegment);
  _segment_size_pos = _out.Position() + static_cast<std::int64_t>(b.size());
  put_size(b, 0, 8);  // filled in by finalize
  _segment_data = _out.Position() + static_cast<std::int64_t>(b.size());

  _seekhead_pos = _segment_data;
  put_id(b, kVoid);
  put_size(b, kSeekHeadRoom - 2, 1);
  b.append(kSeekHeadRoom - 2, '\0');

  _info_pos = _out.Position() + static_cast<std::int64_t>(b.size());
  std::string info;
  put_uint(info, kTimecodeScale, _track.timecode_scale);
  const std::size_t duration_at = info.size() + 3;  // after ID (2) and size (1)
  put_float(info, kDuration, 0);
  put_bytes(info, kMuxingApp, "Tulk");
  put_bytes(info, kWritingApp, _track.writing_app);
  put_id(b, kInfo);
  put_size(b, info.size());
  // Taken before info is appended to b, and aimed at the eight value bytes of the duration, so
  // that finalize() rewrites those alone.
  _duration_pos = _out.Position() + static_cast<std::int64_t>(b.size() + duration_at);
  b += info;

  _tracks_pos = _out.Position() + static_cast<std::int64_t>(b.size());
  std::string video, entry, tracks;
  put_uint(video, kPixelWidth, _track.width);
  put_uint(video, kPixelHeight, _track.height);
  put_uint(video, kDisplayWidth, _track.width);
  put_uint(video, kDisplayHeight, _track.height);
  put_uint(video, kStereoMode, 0);
  put_uint(entry, kTrackNumber, 1);
  put_uint(entry, kTrackUid, 1);
  put_uint(entry, kTrackType, 1);
  put_uint(entry, kFlagLacing, 0);
  put_bytes(entry, kCodecId, _track.codec_id);
  put_bytes(entry, kVideo, video);
  put_bytes(tracks, kTrackEntry, entry);
  put_bytes(b, kTracks, tracks);

  if (!_track.simple_tags.empty()) {
    _tags_pos = _out.Position() + static_cast<std::int64_t>(b.size());
    std::string tag, tags;
    put_bytes(tag, kTargets, "");
    for (const auto& [name, value] : _track.simple_tags) {
      std::string simple;
      put_bytes(simple, kTagName, name);
      put_bytes(simple, kTagString, value);
      put_bytes(tag, kSimpleTag, simple);
    }
    put_bytes(tags, kTag, tag);
    put_bytes(b, kTags, tags);
  }
  write(b.data(), b.size());
}

void webm_muxer::write(const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const std::uint32_t k = static_cast<std::uint32_t>(std::min<std::size_t>(n, 1u << 30));
    if (_out.Write(c, k) != 0) throw std::runtime_error("error write file");
    c += k;
    n -= k;
  }
}

// Fills in the open cluster's size and returns to the end; does nothing when none is open. The
// size leaves out the four ID bytes and eight size bytes: a cluster at 500 ending at 1000 gets
// 1000 - 504 - 8 = 488.
void webm_muxer::close_cluster() {
  if (_cluster_pos < 0) return;
  const std::int64_t end = _out.Position();
  const std::int64_t size_at = _cluster_pos + 4;
  std::string s;
  put_size(s, static_cast<std::uint64_t>(end - size_at - 8), 8);
  if (_out.Position(size_at) != 0) throw std::runtime_error("error write file");
  write(s.data(), s.size());
  if (_out.Position(end) != 0) throw std::runtime_error("error write file");
  _cluster_pos = -1;
}

void webm_muxer::add_frame(const void* data, std::size_t n, std::uint64_t timestamp_ns, bool key) {
  if (_finalized) throw std::runtime_error("webm: frame after finalize");
  const std::uint64_t t = timestamp_ns / _track.timecode_scale;
  if (t < _last_time) throw std::runtime_error("webm: timestamps must not decrease");
  _last_time = t;
  // A block stores its time as a signed 16-bit distance from the cluster's, so 32767 units is the
  // farthest one can reach. The subtraction cannot wrap, because t is at least _last_time, which
  // is at least _cluster_time.
  if (_cluster_pos < 0 || key || t - _cluster_time > static_cast<std::uint64_t>(std::numeric_limits<std::int16_t>::max())) {
    close_cluster();
    _cluster_pos = _out.Position();
    _cluster_time = t;
    _cues.emplace_back(t, static_cast<std::uint64_t>(_cluster_pos - _segment_data));
    std::string c;
    put_id(c, kCluster);
    put_size(c, 0, 8);
    put_uint(c, kTimecode, t);
    write(c.data(), c.size());
  }
  const auto rel = static_cast<std::int16_t>(t - _cluster_time);
  std::string h;
  put_id(h, kSimpleBlock);
  // Four bytes precede the frame data: one for the track, two for the relative time and one for
  // the flags, where 0x80 marks a key frame.
  put_size(h, n + 4);
  h += static_cast<char>(0x81);  // track 1
  h += static_cast<char>(static_cast<std::uint16_t>(rel) >> 8);
  h += static_cast<char>(static_cast<std::uint16_t>(rel) & 0xFF);
  h += static_cast<char>(key ? 0x80 : 0x00);
  write(h.data(), h.size());
  write(data, n);
}

// The cues must come after the last cluster is closed, and the patches after the cues, since the
// Segment size and SeekHead depend on where those end and begin. The flag is set first, so a
// second call does nothing.
void webm_muxer::finalize() {
  if (_finalized) return;
  _finalized = true;
  close_cluster();

  const std::int64_t cues_pos = _out.Position();
  std::string points;
  for (const auto& [time, offset] : _cues) {
    std::string pos, point;
    put_uint(pos, kCueTrack, 1);
    put_uint(pos, kCueClusterPosition, offset);
    put_uint(point, kCueTime, time);
    put_bytes(point, kCueTrackPositions, pos);
    put_bytes(points, kCuePoint, point);
  }
  std::string cues;
  put_bytes(cues, kCues, points);
  write(cues.data(), cues.size());
  const std::int64_t end = _out.Position();

  const auto rel = [this](std::int64_t p) { return static_cast<std::uint64_t>(p - _segment_data); };
  std::string entries = seek_entry(kInfo, rel(_info_pos)) + seek_entry(kTracks, rel(_tracks_pos));
  if (_tags_pos >= 0) entries += seek_entry(kTags, rel(_tags_pos));
  entries += seek_entry(kCues, rel(cues_pos));
  std::string head;
  put_bytes(head, kSeekHead, entries);
  // Four entries fill 89 bytes and leave 11, a Void of 9 zeros; without tags three fill 68 and
  // leave 32.
  const std::size_t pad = kSeekHeadRoom - head.size();  // at least 2: ID and size of the Void
  put_id(head, kVoid);
  put_size(head, pad - 2, 1);
  head.append(pad - 2, '\0');

  std::string seg, dur;
  put_size(seg, static_cast<std::uint64_t>(end - _segment_data), 8);
  const std::uint64_t d = std::bit_cast<std::uint64_t>(static_cast<double>(_last_time));
  for (int i = 7; i >= 0; --i) dur += static_cast<char>(d >> (8 * i));

  for (const auto& [at, bytes] : {std::pair{_segment_size_pos, &seg}, std::pair{_seekhead_pos, &head},
                                  std::pair{_duration_pos, &dur}}) {
    if (_out.Position(at) != 0) throw std::runtime_error("error write file");
    write(bytes->data(), bytes->size());
  }
  if (_out.Position(end) != 0) throw std::runtime_error("error write file");
}

}  // namespace tulk::convert
