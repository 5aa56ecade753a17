/*
 * Compresses a whole string in a single deflate call, for which the output buffer is sized to the
 * worst case beforehand.
 */
#include "testutil/gzip-bytes.hh"

#include <zlib.h>

#include <stdexcept>

namespace tulk_test {

std::string gzip(const std::string& in) {
  z_stream z{};
  // 31 is a 15-bit window plus 16, which asks zlib for a gzip wrapper.
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace tulk_test
