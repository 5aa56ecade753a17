/*
 * Encodes a cube of voxels as a VP9 WebM with one frame per z slice, or hands it to an external
 * filter if the options name one. convert_webm supplies an in-memory output and the chroma buffer;
 * encode settles the options, prepares samples and configuration, and drives libvpx through
 * run_pass, once or twice. In a two-pass run the first pass only gathers statistics for the
 * second. Frames of the last pass go to the muxer as they come out. 16-bit voxels are overwritten
 * on the way, so the caller must not count on them afterwards.
 */
#include "convert/cube-encode.hh"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "convert/cube-filter.hh"
#include "convert/stop-drop.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"

namespace tulk::convert {
namespace {

// One frame lasts 50 ms, the same as g_timebase below; the two must change together. Frame 3
// starts at 150000000 ns.
constexpr std::uint64_t kFrameNs = 50ull * 1000000000ull / 1000ull;

// An initialised encoder; destroy() reports a failure, the destructor
// only cleans up after an error.
class encoder_ctx {
 public:
  encoder_ctx(vpx_codec_iface_t* iface, const vpx_codec_enc_cfg_t& cfg, bool sixteen, const enc_settings& s) {
    const vpx_codec_err_t rc = vpx_codec_enc_init(&_ctx, iface, &cfg, sixteen ? VPX_CODEC_USE_HIGHBITDEPTH : 0);
    if (rc != VPX_CODEC_OK) report("Failed to init encoder: ", vpx_codec_err_to_string(rc));
    _live = true;
    control(VP8E_SET_CPUUSED, s.cpu_used);
    control(VP8E_SET_TUNING, 0);  // PSNR
    control(VP8E_SET_CQ_LEVEL, static_cast<int>(s.cq_level));
    control(VP9E_SET_FRAME_PARALLEL_DECODING, 1);
  }
  encoder_ctx(const encoder_ctx&) = delete;
  encoder_ctx& operator=(const encoder_ctx&) = delete;
  ~encoder_ctx() {
    if (_live) vpx_codec_destroy(&_ctx);
  }

  vpx_codec_ctx_t* get() { return &_ctx; }
  void destroy() {
    // Cleared first, so the destructor does not destroy the context a second time when the call
    // below fails.
    _live = false;
    if (vpx_codec_destroy(&_ctx) != VPX_CODEC_OK) report("Failed to destroy context: ", vpx_codec_error(&_ctx));
  }

 private:
  template <class V>
  void control(int id, V value) {
    // Calls the function behind the vpx_codec_control macro, which needs the id spelled out as a
    // literal name. The value travels as a variadic argument, so nothing converts it: callers must
    // pass the exact type the control reads, here int.
    if (vpx_codec_control_(&_ctx, id, value) != VPX_CODEC_OK)
      report("Failed to set codec param: ", vpx_codec_error(&_ctx));
  }

  vpx_codec_ctx_t _ctx{};
  bool _live = false;
};

// Feeds slices 0 .. d-1, then flushes, handing every packet to on_packet;
// goes on flushing while the last call produced a packet that keep()
// accepts.
template <class OnPacket>
void run_pass(encoder_ctx& enc, vpx_image_t& img, const std::uint8_t* base, std::uint64_t slice_bytes,
              std::int64_t d, const std::stop_token& stop, OnPacket&& on_packet) {
  // With d = 3, calls 0 to 2 carry slices and the calls from 3 on pass a null frame, which tells
  // libvpx to flush.
  for (std::int64_t z = 0;; ++z) {
    // Between frames: one frame is the longest a stop waits for.
    throw_if_stopped(stop);
    vpx_image_t* frame = nullptr;
    if (z < d) {
      // Only the plane pointer moves; the image has no const variant, hence the cast.
      img.planes[0] = const_cast<std::uint8_t*>(base + static_cast<std::uint64_t>(z) * slice_bytes);
      frame = &img;
    }
    if (vpx_codec_encode(enc.get(), frame, z, 1, 0, VPX_DL_GOOD_QUALITY) != VPX_CODEC_OK)
      report("Failed to encode frame: ", vpx_codec_error(enc.get()));
    // Joined with |= rather than ||, so on_packet still runs for the packets after the first
    // accepted one.
    bool more = false;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(enc.get(), &iter)) more |= on_packet(*pkt);
    // The encoder may hold frames back and release them over several flushes; stopping at d would
    // lose the last slices.
    if (z >= d && !more) break;
  }
}

}  // namespace

// A lower level means finer quantisation, so 16-bit cubes get the higher quality by default.
enc_settings resolve_enc_opts(const cube_enc_opts& o, bool sixteen) noexcept {
  return {o.cq_level.value_or(sixteen ? 6u : 24u), o.cpu_used.value_or(-9), o.threads.value_or(1u),
          o.passes.value_or(1u)};
}

std::string writing_app() { return str_glue("Tulk (libvpx-", vpx_codec_version_str(), ")"); }

template <class T>
void encode(mkv_writer& out, T* voxels, std::vector<std::uint8_t>& chroma, std::int64_t w, std::int64_t h,
            std::int64_t d, const cube_enc_opts& opts) {
  static_assert(std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>);
  constexpr bool sixteen = sizeof(T) == 2;
  // Taken before enc16, so the filter receives 16-bit samples at their full range.
  if (opts.filter) {
    convert_webm_filter<T>(out, voxels, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                           static_cast<std::uint32_t>(d), opts);
    return;
  }
  const enc_settings s = resolve_enc_opts(opts, sixteen);
  const std::uint64_t count = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(d);
  if constexpr (sixteen)
    for (std::uint64_t i = 0; i < count; ++i) {
      // Done in place to avoid a second cube in memory. The result must fit the 12 bits the
      // encoder is configured for.
      voxels[i] = enc16(voxels[i]);
      TULK_INVARIANT(voxels[i] < 0x1000);
    }

  vpx_codec_iface_t* iface = vpx_codec_vp9_cx();
  if (!iface) report("Failed to get VP9 interface.");
  // High bit depth is a build option of libvpx, so it has to be asked for at run time.
  if (sixteen && !(vpx_codec_get_caps(iface) & VPX_CODEC_CAP_HIGHBITDEPTH)) report("libvpx has no VP9 high bit depth");

  // Both chroma planes read one neutral row (stride 0).
  const std::size_t chroma_samples = static_cast<std::size_t>((w + 1) / 2);
  // Grows but never shrinks, so one vector can serve many cubes. An odd width rounds up: 5 pixels
  // need 3 chroma samples.
  if (chroma.size() < chroma_samples * sizeof(T)) chroma.resize(chroma_samples * sizeof(T));
  // The middle of the range, 2048 of 4096 or 128 of 256, stands for no colour.
  const T neutral = sixteen ? 2048 : 128;
  for (std::size_t i = 0; i < chroma_samples; ++i) std::memcpy(chroma.data() + i * sizeof(T), &neutral, sizeof(T));

  vpx_image_t img{};
  img.fmt = sixteen ? VPX_IMG_FMT_I42016 : VPX_IMG_FMT_I420;
  // The width of a stored sample, not its precision; g_input_bit_depth gives the 12 bits in use.
  img.bit_depth = sixteen ? 16 : 8;
  // Bits per pixel with chroma at quarter resolution: 16 + 2 * 16 / 4 = 24, or 8 + 2 * 8 / 4 = 12.
  img.bps = sixteen ? 24 : 12;
  img.w = img.d_w = static_cast<unsigned>(w);
  img.h = img.d_h = static_cast<unsigned>(h);
  img.x_chroma_shift = img.y_chroma_shift = 1;
  img.planes[1] = img.planes[2] = chroma.data();
  // In bytes, with rows packed: 64 samples of 16 bits give 128.
  img.stride[0] = static_cast<int>(w * static_cast<std::int64_t>(sizeof(T)));
  img.stride[1] = img.stride[2] = 0;

  vpx_codec_enc_cfg_t cfg{};
  if (const vpx_codec_err_t rc = vpx_codec_enc_config_default(iface, &cfg, 0); rc != VPX_CODEC_OK)
    report("Failed to get config: ", vpx_codec_err_to_string(rc));
  // VP9 profile 0 holds 8-bit 4:2:0 only; 12 bits need profile 2.
  cfg.g_profile = sixteen ? 2 : 0;
  cfg.g_bit_depth = sixteen ? VPX_BITS_12 : VPX_BITS_8;
  cfg.g_input_bit_depth = sixteen ? 12 : 8;
  cfg.g_w = static_cast<unsigned>(w);
  cfg.g_h = static_cast<unsigned>(h);
  cfg.g_threads = s.threads;
  cfg.g_timebase = {50, 1000};
  // Constant quality, steered by the CQ level that encoder_ctx sets.
  cfg.rc_end_usage = VPX_Q;
  // No frame may be dropped, since the frames stand for z slices.
  cfg.rc_dropframe_thresh = 0;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 0;

  const auto* base = reinterpret_cast<const std::uint8_t*>(voxels);
  const std::uint64_t slice_bytes = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * sizeof(T);
  std::vector<char> stats, mb_stats;
  if (s.passes >= 2) {
    cfg.g_pass = VPX_RC_FIRST_PASS;
    encoder_ctx first(iface, cfg, sixteen, s);
    run_pass(first, img, base, slice_bytes, d, opts.stop, [&](const vpx_codec_cx_pkt_t& pkt) {
      // Packet memory belongs to the encoder and is good only until the next call on it, so the
      // bytes are copied.
      const auto append = [](std::vector<char>& v, const vpx_fixed_buf_t& b) {
        const char* p = static_cast<const char*>(b.buf);
        v.insert(v.end(), p, p + b.sz);
      };
      if (pkt.kind == VPX_CODEC_STATS_PKT) {
        // Keeps the flush going until the encoder has no more statistics to give.
        append(stats, pkt.data.twopass_stats);
        return true;
      }
      if (pkt.kind == VPX_CODEC_FPMB_STATS_PKT) append(mb_stats, pkt.data.firstpass_mb_stats);
      return false;
    });
    first.destroy();
    cfg.g_pass = VPX_RC_LAST_PASS;
    // cfg points into the two vectors without copying, so they must stay alive and unchanged while
    // the second encoder runs.
    cfg.rc_twopass_stats_in = {stats.data(), stats.size()};
    if (!mb_stats.empty()) cfg.rc_firstpass_mb_stats_in = {mb_stats.data(), mb_stats.size()};
  } else {
    cfg.g_pass = VPX_RC_ONE_PASS;
  }

  webm_track track;
  track.width = static_cast<std::uint32_t>(w);
  track.height = static_cast<std::uint32_t>(h);
  track.writing_app = writing_app();
  // Marks files whose samples went through enc16, so a reader can tell them from 8-bit ones.
  if (sixteen) track.simple_tags.emplace_back("Tulk16to12", "1");
  webm_muxer mux(out, std::move(track));
  // The pass is fixed when a context is initialised, so the last pass needs a new one.
  encoder_ctx enc(iface, cfg, sixteen, s);
  run_pass(enc, img, base, slice_bytes, d, opts.stop, [&](const vpx_codec_cx_pkt_t& pkt) {
    if (pkt.kind != VPX_CODEC_CX_FRAME_PKT) return false;
    // pts is the slice number z that run_pass gave the frame.
    mux.add_frame(pkt.data.frame.buf, pkt.data.frame.sz, static_cast<std::uint64_t>(pkt.data.frame.pts) * kFrameNs,
                  (pkt.data.frame.flags & VPX_FRAME_IS_KEY) != 0);
    return true;
  });
  // The flush has ended by now, so the muxer has received its last frame before finalize.
  enc.destroy();
  mux.finalize();
}

template <class T>
mem_file convert_webm(T* voxels, std::uint32_t w, std::uint32_t h, std::uint32_t d, cube_enc_opts opts) {
  mem_file_writer out;
  std::vector<std::uint8_t> chroma;
  encode<T>(out, voxels, chroma, w, h, d, opts);
  return out.take();
}

// The templates are defined in this file, so other files can link only against the types
// instantiated here.
template void encode<std::uint8_t>(mkv_writer&, std::uint8_t*, std::vector<std::uint8_t>&, std::int64_t,
                                   std::int64_t, std::int64_t, const cube_enc_opts&);
template void encode<std::uint16_t>(mkv_writer&, std::uint16_t*, std::vector<std::uint8_t>&, std::int64_t,
                                    std::int64_t, std::int64_t, const cube_enc_opts&);
template mem_file convert_webm<std::uint8_t>(std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                             cube_enc_opts);
template mem_file convert_webm<std::uint16_t>(std::uint16_t*, std::uint32_t, std::uint32_t, std::uint32_t,
                                              cube_enc_opts);

}  // namespace tulk::convert
