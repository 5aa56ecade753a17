/*
 * Stream buffer with two modes, fixed by the constructor: reading maps spans of _file as the get
 * area in underflow(), writing maps the free tail of _mfile as the put area in overflow(). Written
 * bytes belong to the file only after commit() has passed their count to add_tail(), so a new tail
 * is mapped, and the file given away, only after a commit. Large reads and writes are copied
 * directly by xsgetn() and xsputn(), which leave the remainder to the base class and so to
 * underflow() and overflow().
 */
#include "convert/mem-file-buf.hh"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "corelib/invariant.hh"

namespace tulk::convert {

mem_file_buf::mem_file_buf(tulk::mem_file file) : _file(std::move(file)) {}

mem_file_buf::mem_file_buf(tulk::mutable_mem_file file, std::ios_base::openmode) : _mfile(std::move(file)) {}

mem_file_buf::~mem_file_buf() {
  if (_mfile) commit();
}

// Ends writing: once _mfile is reset, overflow() reports end of file and xsputn() stores nothing.
// The commit has to come first, as it needs both the put area and the file.
tulk::mutable_mem_file mem_file_buf::take() {
  TULK_INVARIANT(_mfile && "_mfile");
  commit();
  setp(nullptr, nullptr);
  tulk::mutable_mem_file f = std::move(*_mfile);
  _mfile.reset();
  return f;
}

mem_file_buf::int_type mem_file_buf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (_end || _mfile) return traits_type::eof();
  auto span = _file.map(_pos);
  if (span.empty()) {
    _end = true;
    return traits_type::eof();
  }
  char* p = const_cast<char*>(span.data());  // never written through: no put area
  setg(p, p, p + span.size());
  // _pos moves to the end of the span at once, so the reader's place is _pos less the unread
  // bytes: 100 bytes into a first span of 4096, that is 4096 - 3996 = 100.
  _pos += span.size();
  return traits_type::to_int_type(*p);
}

std::streamsize mem_file_buf::xsgetn(char* s, std::streamsize n) {
  if (n < (egptr() - gptr()) + BULK) return std::streambuf::xsgetn(s, n);
  std::streamsize got = egptr() - gptr();
  std::memcpy(s, gptr(), static_cast<std::size_t>(got));
  setg(eback(), egptr(), egptr());
  while (n - got >= BULK) {
    auto span = _file.map(_pos);
    if (span.empty()) break;
    // Whole multiples of BULK are asked for, cut to what the span holds. With 20000 bytes wanted
    // and a span of 5000, k is 5000; the next round wants 15000 and asks for 8192.
    const auto k = std::min<std::streamsize>((n - got) / BULK * BULK, static_cast<std::streamsize>(span.size()));
    std::memcpy(s + got, span.data(), static_cast<std::size_t>(k));
    got += k;
    _pos += static_cast<std::uint64_t>(k);
  }
  return got + std::streambuf::xsgetn(s + got, n - got);
}

mem_file_buf::int_type mem_file_buf::pbackfail(int_type c) {
  if (gptr() > eback()) {
    gbump(-1);
  } else {
    // With nothing before gptr() in the area, the previous byte has to be mapped again from one
    // position back; at offset 0 there is none.
    const std::uint64_t at = _pos - static_cast<std::uint64_t>(egptr() - gptr());
    if (at == 0) return traits_type::eof();
    seek_to(at - 1);
    if (traits_type::eq_int_type(underflow(), traits_type::eof())) return traits_type::eof();
  }
  if (!traits_type::eq_int_type(c, traits_type::eof()) && !traits_type::eq(traits_type::to_char_type(c), *gptr()))
    return traits_type::eof();
  return traits_type::to_int_type(*gptr());
}

std::streamsize mem_file_buf::showmanyc() {
  TULK_INVARIANT(egptr() == gptr() && "egptr()==gptr()");
  if (_end || _pos >= _file.length()) return -1;
  return static_cast<std::streamsize>(_file.length() - _pos);
}

void mem_file_buf::seek_to(std::uint64_t pos) {
  if (pos > _file.length()) throw std::system_error(EINVAL, std::generic_category(), "seek");
  _pos = pos;
  // The file's length itself is a valid target: it sets _end, so the next underflow() reports end
  // of file without mapping. A smaller target clears _end again.
  _end = pos == _file.length();
  setg(nullptr, nullptr, nullptr);
}

mem_file_buf::pos_type mem_file_buf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) {
  if (_mfile) return pos_type(off_type(-1));
  const std::uint64_t here = _pos - static_cast<std::uint64_t>(egptr() - gptr());
  if (dir == std::ios_base::cur && off == 0) return pos_type(static_cast<off_type>(here));
  const std::int64_t base =
      dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? static_cast<std::int64_t>(here)
                                                                 : static_cast<std::int64_t>(_file.length());
  const std::int64_t target = base + off;
  if (target < 0) throw std::system_error(EINVAL, std::generic_category(), "seek");
  const std::uint64_t t = static_cast<std::uint64_t>(target);
  const std::uint64_t start = _pos - static_cast<std::uint64_t>(egptr() - eback());
  if (eback() && t >= start && t < _pos) {
    setg(eback(), eback() + (t - start), egptr());
  } else {
    seek_to(t);
  }
  return pos_type(static_cast<off_type>(t));
}

mem_file_buf::pos_type mem_file_buf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

void mem_file_buf::commit() {
  const auto n = static_cast<std::uint64_t>(pptr() - pbase());
  if (n) _mfile->add_tail(n);
  // Moving pbase() up to pptr() makes a second commit add 0 bytes instead of counting the same
  // ones twice.
  setp(pptr(), epptr());
}

mem_file_buf::int_type mem_file_buf::overflow(int_type c) {
  if (!_mfile) return traits_type::eof();
  commit();
  auto tail = _mfile->map_tail();
  setp(tail.data(), tail.data() + tail.size());
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize mem_file_buf::xsputn(const char* s, std::streamsize n) {
  if (!_mfile) return 0;
  if (n < (epptr() - pptr()) + BULK) return std::streambuf::xsputn(s, n);
  std::streamsize done = epptr() - pptr();
  // Before the first page there is no put area: pptr() is null.
  if (done > 0) std::memcpy(pptr(), s, static_cast<std::size_t>(done));
  pbump(static_cast<int>(done));
  commit();
  while (n - done >= BULK) {
    auto tail = _mfile->map_tail();
    const auto k = std::min<std::streamsize>((n - done) / BULK * BULK, static_cast<std::streamsize>(tail.size()));
    std::memcpy(tail.data(), s + done, static_cast<std::size_t>(k));
    _mfile->add_tail(static_cast<std::uint64_t>(k));
    done += k;
  }
  // The direct copies have used up the tail this area pointed into; an empty one makes the next
  // character go through overflow(), which maps the current tail.
  setp(nullptr, nullptr);
  return done + std::streambuf::xsputn(s + done, n - done);
}

int mem_file_buf::sync() {
  if (_mfile) commit();
  return 0;
}

}  // namespace tulk::convert
