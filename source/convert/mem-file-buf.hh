// Streams over in-memory files, for request and answer bodies: a reading
// mem_file_buf hands out the file's pages as its get area without copying;
// a writing one makes the mutable file's free tail its put area. Reads and
// writes of 8192 bytes or more copy whole spans past the buffer's area.
//
//   mem_file_out out(tulk::mutable_mem_file(false));
//   out << "text";
//   tulk::mem_file f = out.take();              // flushes first
//   mem_file_in in(f);
//   std::getline(in, line);
//
// Seeking (reading only) beyond the file's size throws std::system_error
// (EINVAL). One thread at a time.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>

#include "corelib/mem-file.hh"

namespace tulk::convert {

class mem_file_buf : public std::streambuf {
 public:
  explicit mem_file_buf(tulk::mem_file file);
  mem_file_buf(tulk::mutable_mem_file file, std::ios_base::openmode mode);
  ~mem_file_buf() override;

  // Writing: the file written so far (the put area committed).
  tulk::mutable_mem_file take();

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  int_type pbackfail(int_type c) override;
  std::streamsize showmanyc() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  static constexpr std::streamsize BULK = 8192;
  void commit();
  void seek_to(std::uint64_t pos);

  tulk::mem_file _file;
  std::uint64_t _pos = 0;  // reading: the file offset past the get area
  bool _end = false;
  std::optional<tulk::mutable_mem_file> _mfile;
};

class mem_file_in : public std::istream {
 public:
  explicit mem_file_in(tulk::mem_file file) : std::istream(nullptr), _buf(std::move(file)) { rdbuf(&_buf); }

 private:
  mem_file_buf _buf;
};

class mem_file_out : public std::ostream {
 public:
  explicit mem_file_out(tulk::mutable_mem_file file)
      : std::ostream(nullptr), _buf(std::move(file), std::ios_base::out) {
    rdbuf(&_buf);
  }
  tulk::mem_file take() {
    flush();
    return tulk::mem_file(_buf.take());
  }

 private:
  mem_file_buf _buf;
};

}  // namespace tulk::convert
