/*
 * Converts between a job_id and its path text, and hashes ids, with format() as the single
 * definition of a valid text that parse() checks itself against.
 */
#include "convert/job-id.hh"

#include <cassert>
#include <cctype>
#include <cstdio>

namespace tulk::convert {

bool job_id::parse(std::string_view text) {
  job_id j;
  int nch = 0, nx = 0, ny = 0, nz = 0, nmip = 0, navg = 0;
  std::string word;
  auto end_word = [&] {
    if (word == "mip") ++nmip;
    else if (word == "avg") ++navg;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalpha(c)) {
      word += static_cast<char>(c);
      ++i;
    } else if (std::isdigit(c)) {
      std::uint64_t v = 0;
      for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        // Testing after each digit keeps v within 64 bits however long the digit run is.
        if (v > 0xffffffffu) return false;
      }
      const auto n = static_cast<std::uint32_t>(v);
      if (word == "ch") ++nch, j.ch = static_cast<std::uint16_t>(n);
      else if (word == "x") ++nx, j.x = n;
      else if (word == "y") ++ny, j.y = n;
      else if (word == "z") ++nz, j.z = n;
      word.clear();
    } else {
      end_word();
      ++i;
    }
  }
  end_word();
  if (nch == 1 && nx == 1 && ny == 1 && nz == 1 && !nmip && !navg) j._type = 1;
  else if (nch == 1 && nmip == 1 && !nx && !ny && !nz && !navg) j._type = 2;
  else if (nch == 1 && navg == 1 && !nx && !ny && !nz && !nmip) j._type = 3;
  else return false;
  // The scan is lenient, so the result is formatted and compared: "ch0-mip.webm" scans as channel
  // 0 but formats as "ch00-mip.webm" and is refused, as is ch65536, which the 16-bit cast turns
  // into 0.
  if (j.format() != text) return false;
  *this = j;
  return true;
}

std::string job_id::format() const {
  assert(_type != 0 && "_type!=0");
  char buf[96];
  if (_type == 1)
    std::snprintf(buf, sizeof buf, "ch%02uwebm/z%08u/y%08u.x%08u.webm", unsigned{ch}, z, y, x);
  else
    std::snprintf(buf, sizeof buf, "ch%02u-%s.webm", unsigned{ch}, _type == 2 ? "mip" : "avg");
  return buf;
}

std::size_t job_id_hash::operator()(const job_id& j) const noexcept {
  // _type is left out, so a cube at the origin and the channel's volumes share a hash; operator==
  // tells them apart.
  std::uint64_t h = std::uint64_t{j.x} * 66666667u;
  h = (h ^ j.y) * 666667u;
  h = (h ^ j.z) * 17u;
  return static_cast<std::size_t>(h ^ j.ch);
}

}  // namespace tulk::convert
