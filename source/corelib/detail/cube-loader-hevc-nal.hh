// HEVC byte-stream helpers of the HEVC cube loader: Annex B splitting into
// NAL units, the unit type, and the one thing the loader reads itself from
// parameter sets and SEI: whether the stream codes fields (the decoder
// library does not say). Pure functions over byte spans; damaged input
// gives "not a field" and leaves the verdict to the decoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

using hevc_bytes = std::span<const std::uint8_t>;

// NAL unit types the loader acts on.
inline constexpr int hevc_nal_sps = 33;
inline constexpr int hevc_nal_eos = 36;
inline constexpr int hevc_nal_prefix_sei = 39;

// The NAL units of an Annex B byte stream, start codes and trailing zero
// bytes removed, in stream order; empty units are dropped.
std::vector<hevc_bytes> hevc_split_annexb(hevc_bytes stream);

// The unit's type from its two-byte header, -1 for a unit shorter than it.
int hevc_nal_type(hevc_bytes nal) noexcept;

// Looks through the units in order for field coding: a sequence parameter
// set with field_seq_flag, or a picture timing SEI whose pic_struct is a
// field (1, 2, 9 to 12).
class hevc_field_scan {
 public:
  void add(hevc_bytes nal);
  bool field_coded() const noexcept { return _field; }

 private:
  void read_sps(const std::vector<std::uint8_t>& rbsp);
  void read_sei(const std::vector<std::uint8_t>& rbsp);

  bool _frame_field_info = false;
  bool _field = false;
};
