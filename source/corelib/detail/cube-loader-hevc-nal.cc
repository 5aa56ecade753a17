/*
 * Cuts a byte stream into units and walks the bits of parameter sets just far enough to learn
 * whether fields are coded. hevc_field_scan::add() unescapes a unit and passes it to read_sps() or
 * read_sei(). A sequence parameter set decides whether later timing messages are looked at, so
 * units must be added in stream order. The skip functions serve only to move the read position,
 * because fields ahead of the wanted flags vary in length.
 */
#include "corelib/detail/cube-loader-hevc-nal.hh"

#include <algorithm>

namespace {

// Reads bits MSB first; past the end it gives zeros and remembers it.
class bit_reader {
 public:
  explicit bit_reader(const std::vector<std::uint8_t>& bytes) : _b(bytes) {}

  bool overrun() const noexcept { return _overrun; }

  std::uint32_t u(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  void skip(std::uint64_t n) {
    _pos += n;
    // Landing exactly on the end is allowed; only going beyond it counts.
    if (_pos > _b.size() * 8) _overrun = true;
  }
  // Exp-Golomb; a code longer than 32 bits is damage.
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (!bit()) {
      if (++zeros > 31 || _overrun) {
        _overrun = true;
        return 0;
      }
    }
    // For the bits 00101, zeros is 2, the base is 4 - 1 = 3 and the last two bits add 1, giving 4.
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
  }
  void se() { ue(); }

 private:
  std::uint32_t bit() {
    if (_pos >= _b.size() * 8) {
      _overrun = true;
      return 0;
    }
    const std::uint32_t v = (_b[_pos / 8] >> (7 - _pos % 8)) & 1;
    ++_pos;
    return v;
  }

  const std::vector<std::uint8_t>& _b;
  std::uint64_t _pos = 0;
  bool _overrun = false;
};

// The payload after the two header bytes, emulation prevention bytes
// (0x03 after two zeros) removed.
std::vector<std::uint8_t> rbsp_of(hevc_bytes nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  unsigned zeros = 0;
  for (std::size_t i = 2; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      // Restarting the count lets 00 00 03 00 00 03 lose both 03 bytes, leaving four zeros.
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    out.push_back(nal[i]);
  }
  return out;
}

void skip_profile_tier_level(bit_reader& r, unsigned max_sub_layers_minus1) {
  r.skip(96);  // general profile, tier, flags and level
  bool profile[8] = {}, level[8] = {};
  for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
    profile[i] = r.u(1);
    level[i] = r.u(1);
  }
  // The flag pairs are padded to eight: with 2 sub-layers, 4 bits were read and 12 are skipped, 16
  // in all. With no sub-layers there is no padding either.
  if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));
  for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile[i]) r.skip(88);
    if (level[i]) r.skip(8);
  }
}

void skip_scaling_list_data(bit_reader& r) {
  for (unsigned size_id = 0; size_id < 4; ++size_id) {
    for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
      if (!r.u(1)) {
        r.ue();
      } else {
        const unsigned coefs = std::min(64u, 1u << (4 + (size_id << 1)));
        if (size_id > 1) r.se();
        for (unsigned i = 0; i < coefs; ++i) r.se();
      }
    }
  }
}

// Short-term reference picture sets of an SPS; false on damage.
bool skip_st_ref_pic_sets(bit_reader& r, unsigned count) {
  // Entries per set, kept because a predicted set carries flags for each entry of the set before
  // it plus one, hence the <= in the loop below.
  std::vector<unsigned> delta_pocs(count);
  for (unsigned idx = 0; idx < count; ++idx) {
    if (idx != 0 && r.u(1)) {  // predicted from the previous set
      r.u(1);
      r.ue();
      unsigned n = 0;
      for (unsigned j = 0; j <= delta_pocs[idx - 1]; ++j) {
        const bool used = r.u(1);
        // The second flag is in the stream only when the first is 0, so the short circuit keeps
        // the position right. After a set of 2 entries, the flags 1, 01, 00 make n = 2.
        const bool use_delta = used || r.u(1);
        n += use_delta;
      }
      delta_pocs[idx] = n;
    } else {
      const unsigned neg = r.ue(), pos = r.ue();
      if (neg > 16 || pos > 16) return false;
      for (unsigned i = 0; i < neg + pos; ++i) {
        r.ue();
        r.u(1);
      }
      delta_pocs[idx] = neg + pos;
    }
    if (r.overrun()) return false;
  }
  return true;
}

}  // namespace

std::vector<hevc_bytes> hevc_split_annexb(hevc_bytes s) {
  std::vector<hevc_bytes> units;
  const std::size_t n = s.size();
  auto start_code_at = [&](std::size_t i) { return i + 2 < n && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1; };
  std::size_t i = 0;
  while (i < n && !start_code_at(i)) ++i;
  while (i < n) {
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < n && !start_code_at(end)) ++end;
    // A four-byte start code 00 00 00 01 is matched from its second byte, so its first zero falls
    // to the unit before and is trimmed here.
    std::size_t last = end;
    while (last > begin && s[last - 1] == 0) --last;
    if (last > begin) units.push_back(s.subspan(begin, last - begin));
    i = end;
  }
  return units;
}

// A first byte of 0x42 gives 0x21 = 33, a sequence parameter set.
int hevc_nal_type(hevc_bytes nal) noexcept { return nal.size() < 2 ? -1 : (nal[0] >> 1) & 0x3f; }

void hevc_field_scan::add(hevc_bytes nal) {
  const int type = hevc_nal_type(nal);
  if (type == hevc_nal_sps) read_sps(rbsp_of(nal));
  if (type == hevc_nal_prefix_sei) read_sei(rbsp_of(nal));
}

void hevc_field_scan::read_sps(const std::vector<std::uint8_t>& rbsp) {
  bit_reader r(rbsp);
  r.u(4);
  const unsigned max_sub_layers_minus1 = r.u(3);
  if (max_sub_layers_minus1 > 6) return;
  r.u(1);
  skip_profile_tier_level(r, max_sub_layers_minus1);
  r.ue();  // sps id
  if (r.ue() == 3) r.u(1);  // chroma format, separate colour planes
  r.ue();
  r.ue();  // picture size
  if (r.u(1))
    for (int i = 0; i < 4; ++i) r.ue();  // conformance window
  r.ue();
  r.ue();  // bit depths
  const unsigned log2_max_poc_lsb = r.ue() + 4;
  if (log2_max_poc_lsb > 16) return;
  const bool ordering_for_all = r.u(1);
  // Without the flag only one triple is sent, so the loop starts at its last index.
  for (unsigned i = ordering_for_all ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i)
    for (int k = 0; k < 3; ++k) r.ue();
  for (int i = 0; i < 6; ++i) r.ue();  // block sizes, transform depths
  if (r.u(1) && r.u(1)) skip_scaling_list_data(r);
  r.u(2);  // amp, sao
  if (r.u(1)) {  // pcm
    r.u(8);
    r.ue();
    r.ue();
    r.u(1);
  }
  const unsigned st_sets = r.ue();
  if (st_sets > 64 || !skip_st_ref_pic_sets(r, st_sets)) return;
  if (r.u(1)) {  // long-term reference pictures
    const unsigned lt = r.ue();
    if (lt > 32) return;
    for (unsigned i = 0; i < lt; ++i) r.skip(log2_max_poc_lsb + 1);
  }
  r.u(2);  // temporal mvp, strong intra smoothing
  if (!r.u(1)) return;  // no VUI
  if (r.u(1) && r.u(8) == 255) r.skip(32);  // aspect ratio
  if (r.u(1)) r.u(1);  // overscan
  if (r.u(1)) {  // video signal type
    r.u(4);
    if (r.u(1)) r.skip(24);
  }
  if (r.u(1)) {  // chroma location
    r.ue();
    r.ue();
  }
  r.u(1);  // neutral chroma
  const bool field_seq = r.u(1);
  const bool frame_field_info = r.u(1);
  // Bits past the end read as 0, so flags from a truncated set are dropped and the earlier state
  // stays.
  if (r.overrun()) return;
  // Field coding, once seen, sticks; the permission to read timing messages follows the latest set
  // that gets this far.
  _field = _field || field_seq;
  _frame_field_info = frame_field_info;
}

void hevc_field_scan::read_sei(const std::vector<std::uint8_t>& rbsp) {
  std::size_t i = 0;
  while (i < rbsp.size() && rbsp[i] != 0x80) {  // 0x80: the trailing bits
    // Both numbers are sums of 0xff bytes and one final smaller byte: ff 05 means 260.
    std::uint64_t type = 0, size = 0;
    while (i < rbsp.size() && rbsp[i] == 0xff) type += rbsp[i++];
    if (i >= rbsp.size()) return;
    type += rbsp[i++];
    while (i < rbsp.size() && rbsp[i] == 0xff) size += rbsp[i++];
    if (i >= rbsp.size()) return;
    size += rbsp[i++];
    // Comparing with the bytes left keeps the reads and the jump below inside the payload.
    if (size > rbsp.size() - i) return;
    if (type == 1 && _frame_field_info && size > 0) {  // picture timing
      const unsigned pic_struct = rbsp[i] >> 4;
      if (pic_struct == 1 || pic_struct == 2 || (pic_struct >= 9 && pic_struct <= 12)) _field = true;
    }
    i += size;
  }
}
