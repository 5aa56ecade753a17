// Archive throughput: writes one 256 MiB stream, then reads it back through
// the stream buffer, in place (zero copy) and with sgetn into a buffer.
// Prints MB/s (10^6 bytes per second) of each pass.
//
//   bench_corelib_archive_bench [directory] [MiB]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/streambuf.hh"

namespace {

using clock_type = std::chrono::steady_clock;

// Writes the same generated bytes to an archive as two streams, one with a synced commit and one
// in buffered mode, then reads the synced stream back by two routes. write_stream fills the
// writer's own buffer from a repeating pattern, and main reuses that pattern to check the copying
// read. The in-place read is checked by length and yields a printed checksum. The archive lives in
// an inner block, so it is closed before its files are deleted.
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void print_rate(const char* what, std::uint64_t bytes, double secs) {
  std::printf("%-34s %8.1f MB/s  (%.3f s)\n", what, static_cast<double>(bytes) / secs / 1e6, secs);
}

// A xorshift generator with a fixed start value, so each run writes the same bytes. The start must
// not be zero, since shifts and xors of zero stay zero.
std::vector<char> make_pattern(std::size_t n) {
  std::vector<char> v(n);
  std::uint64_t x = 0x243f6a8885a308d3ull;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return v;
}

// Writes total bytes as one stream, copying from a 1 MiB pattern.
double write_stream(const tulk::archive& a, const char* name, std::uint64_t total,
                    const std::vector<char>& pattern) {
  // The clock covers creating the writer through to the end of flush, so the cost of the commit is
  // part of the rate.
  auto t0 = clock_type::now();
  tulk::archive::writer w(a, name);
  for (std::uint64_t at = 0; at < total;) {
    std::span<char> room = w.buffer();
    std::size_t off = at % pattern.size();
    // A step ends at whichever comes first: the end of the writer's room, of the pattern or of the
    // stream. At offset 1048000 the pattern has 576 bytes left, so at most 576 are copied and the
    // next step starts again at its beginning.
    std::size_t k = std::min<std::uint64_t>({room.size(), pattern.size() - off, total - at});
    std::memcpy(room.data(), pattern.data() + off, k);
    w.commit(k);
    at += k;
  }
  if (!w.flush()) {
    std::fprintf(stderr, "flush failed\n");
    std::exit(1);
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const std::uint64_t total = mib << 20;
  const std::filesystem::path file = dir / ("tulk-archive-bench-" + std::to_string(::getpid()) + ".repo");
  const std::vector<char> pattern = make_pattern(1 << 20);

  std::printf("archive bench: %llu MiB stream in %s\n", static_cast<unsigned long long>(mib), file.c_str());
  {
    tulk::archive a(file.c_str(), false);
    print_rate("write (synced commit)", total, write_stream(a, "synced", total, pattern));
    a.begin_buffered(2);
    print_rate("write (buffered, mode 2)", total, write_stream(a, "buffered", total, pattern));
    a.end_buffered();

    for (int round = 0; round < 2; ++round) {
      // Zero copy: walk the get area in place and fold the bytes into a sum.
      auto t0 = clock_type::now();
      auto sb = a.reader_streambuf("synced");
      std::uint64_t sum = 0, n = 0;
      // sgetc refills an empty get area without consuming anything, so pending then has bytes to
      // offer. Consuming the whole span below makes the next call fetch more.
      while (sb->sgetc() != std::streambuf::traits_type::eof()) {
        std::span<const char> s = sb->pending();
        // Up to 7 bytes at the end of a span stay out of the sum but are counted in n. memcpy is
        // used because the span need not be aligned, and printing the sum keeps the reads from
        // being optimized away.
        for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
          std::uint64_t v;
          std::memcpy(&v, s.data() + i, 8);
          sum += v;
        }
        n += s.size();
        sb->consume(s.size());
      }
      double secs = seconds_since(t0);
      if (n != total) {
        std::fprintf(stderr, "read %llu bytes, expected %llu\n", static_cast<unsigned long long>(n),
                     static_cast<unsigned long long>(total));
        return 1;
      }
      print_rate(round == 0 ? "read in place (first)" : "read in place (warm)", total, secs);
      std::printf("  (checksum %016llx)\n", static_cast<unsigned long long>(sum));
    }

    // Copying reads into a 1 MiB buffer, checked against the pattern.
    auto t0 = clock_type::now();
    auto sb = a.reader_streambuf("synced");
    std::vector<char> buf(pattern.size());
    std::uint64_t n = 0;
    for (std::streamsize got; (got = sb->sgetn(buf.data(), static_cast<std::streamsize>(buf.size()))) > 0;) {
      // Comparing from the start of the pattern works because the buffer is exactly one pattern
      // long and sgetn falls short only at the end of the stream.
      if (std::memcmp(buf.data(), pattern.data(), static_cast<std::size_t>(got)) != 0) {
        std::fprintf(stderr, "content mismatch at %llu\n", static_cast<unsigned long long>(n));
        return 1;
      }
      n += static_cast<std::uint64_t>(got);
    }
    print_rate("read with sgetn (1 MiB, compared)", n, seconds_since(t0));
  }
  std::filesystem::remove(file);
  // Removing a file that does not exist is no error here.
  std::filesystem::remove(file.string() + "-lock");
  return 0;
}
