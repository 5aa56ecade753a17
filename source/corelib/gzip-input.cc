/*
 * Inflates one gzip member through zlib for a Streambuf that reads from another one. fread() loops
 * over step(), which hands zlib the bytes lying in src's get area, lets it write to the output set
 * beforehand in the shared z_stream, and then steps src over what was used. close() runs the same
 * step() up to the member's end, then ends the inflater, after which fread() returns 0.
 */
#include "corelib/gzip-input.hh"

#include <algorithm>
#include <cstring>

namespace tulk {

namespace {

std::error_code gzip_error() { return std::make_error_code(std::io_errc::stream); }

// Window bits 15, plus 16 for the gzip wrapper only.
constexpr int GZIP_WINDOW_BITS = 31;
// Room used while close() drains the rest of a member.
constexpr unsigned DRAIN_SIZE = 1024;

}  // namespace

GzipInfl::GzipInfl() {
  int rc = inflateInit2(&_z, GZIP_WINDOW_BITS);
  if (rc != Z_OK) {
    const char* msg = _z.msg ? _z.msg : zError(rc);
    throw std::system_error(gzip_error(), msg);
  }
}

GzipInfl::~GzipInfl() {
  if (!_ended) inflateEnd(&_z);
}

bool GzipInfl::end() noexcept {
  // Set first, so that the destructor does not end the stream again even when inflateEnd fails.
  _ended = true;
  return inflateEnd(&_z) == Z_OK;
}

int FilterInput<GzipInfl>::step() {
  z_stream& z = _infl.z();
  int flush = Z_NO_FLUSH;
  std::span<const char> in = _src.pending();
  if (in.empty()) {
    // sgetc() refills the get area without stepping over a byte. At the end of src, Z_FINISH turns
    // an incomplete member into Z_BUF_ERROR, which stops the callers' loops.
    if (Streambuf::traits_type::eq_int_type(_src.sgetc(), Streambuf::traits_type::eof()))
      flush = Z_FINISH;
    else
      in = _src.pending();
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = ::inflate(&z, flush);
  _src.consume(in.size() - z.avail_in);
  z.next_in = nullptr;
  z.avail_in = 0;
  if (rc == Z_STREAM_END) _eof = true;
  return rc;
}

std::size_t FilterInput<GzipInfl>::fread(char* dst, std::size_t n, std::error_code& ec) {
  if (_eof || n == 0 || _infl.ended()) return 0;
  z_stream& z = _infl.z();
  std::size_t done = 0;
  while (done < n) {
    // zlib counts in 32 bits; huge direct reads go in slices.
    uInt slice = static_cast<uInt>(std::min<std::size_t>(n - done, 1u << 30));
    z.next_out = reinterpret_cast<Bytef*>(dst + done);
    z.avail_out = slice;
    int rc = Z_OK;
    while (z.avail_out > 0 && rc == Z_OK) rc = step();
    done += slice - z.avail_out;
    // Running out of input sets no error here: the bytes made so far are returned, and close()
    // reports the cut.
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;
    if (rc != Z_OK) {
      ec = gzip_error();
      break;
    }
  }
  return done;
}

void FilterInput<GzipInfl>::close(std::error_code& ec) {
  // A second close finds the inflater ended: that is an inflater error too.
  if (_infl.ended()) {
    ec = gzip_error();
    return;
  }
  z_stream& z = _infl.z();
  while (!_eof) {
    // Drained output is thrown away and overwrites what buffer() held.
    z.next_out = reinterpret_cast<Bytef*>(_buf.get());
    z.avail_out = DRAIN_SIZE;
    int rc = step();
    if (rc != Z_OK && rc != Z_STREAM_END) {
      ec = gzip_error();
      break;
    }
  }
  if (!_infl.end() && !ec) ec = gzip_error();
}

std::unique_ptr<Streambuf> Streambuf::inputFilter(Streambuf& src, const char* name) {
  if (std::strcmp(name, "gzip") == 0) return std::make_unique<Streambuf_Input<FilterInput<GzipInfl>>>(src);
  return nullptr;
}

}  // namespace tulk
