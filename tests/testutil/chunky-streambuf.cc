/*
 * Serves a string through get areas of limited size and gathers writes in a second string. The get
 * pointers hold the read position, so reading, seeking and showmanyc all agree through position().
 * No put area is ever set, which sends each write through xsputn or overflow, where accept_limit
 * applies.
 */
#include "testutil/chunky-streambuf.hh"

#include <algorithm>
#include <utility>

namespace tulk_test {

chunky_streambuf::chunky_streambuf(std::string input, std::size_t chunk)
    : _in(std::move(input)), _chunk(std::max<std::size_t>(chunk, 1)) {
  // An empty area makes the first read call underflow.
  setg(_in.data(), _in.data(), _in.data());
}

chunky_streambuf::int_type chunky_streambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const std::size_t at = position();
  if (at >= _in.size()) return traits_type::eof();
  char* base = _in.data();
  // Ten bytes with a chunk of 7 come as bytes 0 to 6, then 7 to 9.
  setg(base, base + at, base + std::min(_in.size(), at + _chunk));
  return traits_type::to_int_type(*gptr());
}

std::streamsize chunky_streambuf::xsgetn(char* s, std::streamsize n) {
  get_requests.push_back(n);
  return std::streambuf::xsgetn(s, n);
}

std::streamsize chunky_streambuf::showmanyc() { return position() >= _in.size() ? -1 : claim_ahead; }

chunky_streambuf::pos_type chunky_streambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                    std::ios_base::openmode which) {
  if (!can_seek || dir != std::ios_base::cur || !(which & std::ios_base::in)) return pos_type(off_type(-1));
  const off_type to = static_cast<off_type>(position()) + off;
  if (to < 0 || to > static_cast<off_type>(_in.size())) return pos_type(off_type(-1));
  char* base = _in.data();
  // Emptied so that the next read starts a full chunk at the new position.
  setg(base, base + to, base + to);
  return pos_type(to);
}

std::streamsize chunky_streambuf::xsputn(const char* s, std::streamsize n) {
  put_pieces.push_back(static_cast<std::size_t>(n));
  const std::size_t room = accept_limit > _out.size() ? accept_limit - _out.size() : 0;
  // With a limit of 5 and 3 bytes stored, a piece of 4 has 2 taken.
  const std::size_t take = std::min(room, static_cast<std::size_t>(n));
  _out.append(s, take);
  return static_cast<std::streamsize>(take);
}

chunky_streambuf::int_type chunky_streambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

}  // namespace tulk_test
