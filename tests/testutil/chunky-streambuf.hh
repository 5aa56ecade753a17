// A stream buffer over a string for tests of code that reads and writes
// through std::streambuf. It hands out its input in get areas of a chosen
// size, records the sizes asked of sgetn and the pieces given to sputn, and
// can be told to cut writes short, to refuse seeking, or to claim more
// input ahead (showmanyc) than it holds. Not thread-safe; one owner.
#pragma once

#include <cstddef>
#include <ios>
#include <limits>
#include <streambuf>
#include <string>
#include <vector>

namespace tulk_test {

class chunky_streambuf : public std::streambuf {
 public:
  explicit chunky_streambuf(std::string input = {}, std::size_t chunk = 7);

  // Sizes asked of sgetn, and of the pieces handed to sputn.
  std::vector<std::streamsize> get_requests;
  std::vector<std::size_t> put_pieces;
  // Total bytes a write may bring the output to; the rest is refused.
  std::size_t accept_limit = std::numeric_limits<std::size_t>::max();
  bool can_seek = true;
  // What showmanyc answers while input is left (0: "don't know").
  std::streamsize claim_ahead = 0;

  const std::string& output() const { return _out; }
  // Index of the next byte to read.
  std::size_t position() const { return static_cast<std::size_t>(gptr() - _in.data()); }

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  std::streamsize showmanyc() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  std::string _in;
  std::string _out;
  std::size_t _chunk;
};

}  // namespace tulk_test
