// Encodes and decodes a model snapshot of 10^7 points (10^5 chains of 100
// traced-looking points) through a std::stringbuf, and decodes it from a
// memory file's stream buffer, and prints the speed of both directions in
// MB/s of encoded bytes: best and median of five rounds, in wall-clock and
// in CPU time of the whole process (the machine may be shared). Each decode
// runs as model_state::load does it, on the threads it starts, and on one
// thread. The floors, on the same bytes: a plain loop that reads them as
// one run of LEB128 varints into a ready array, and memcpy; and, for the
// memory a decode writes, building the decoded state's vectors at their
// sizes in fresh memory (allocation and page faults) on one thread. Last,
// the decode into memory the process already holds (malloc told to keep
// what is freed), as a second load in a client.
// Usage: serializer_bench [points [threads]] (threads 0: as model_state::load)
//        serializer_bench --threshold-sweep: snapshots of 1 to 10 MiB decoded
//        with 4 MiB down to 256 KiB as the least share of a thread.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corelib/mem-file.hh"
#include "corelib/streambuf.hh"

#include "corelib/model.hh"
#include "corelib/snapshot-load.hh"

namespace {

std::uint64_t g_state = 0x1234567;
std::uint64_t next() {
  std::uint64_t z = (g_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
std::int32_t step() { return static_cast<std::int32_t>(next() % 3001) - 1500; }  // about a unit and a half

tulk::model_state make_state(std::size_t points) {
  tulk::model_state m;
  m.commit_num = 123456;
  const std::size_t per_edge = 100;
  std::uint32_t id = 1;
  for (std::size_t left = points; left; ) {
    const std::size_t n = left < per_edge ? left : per_edge;
    tulk::model_state::edge e;
    tulk::node_attr p({static_cast<std::int32_t>(next() % (1u << 30)), static_cast<std::int32_t>(next() % (1u << 30)),
                       static_cast<std::int32_t>(next() % (1u << 28))},
                      0x3800 | 3);
    for (std::size_t i = 0; i < n; ++i) {
      e.nodes.push_back(id++);
      for (auto& c : p.ipos) c += step();
      if (next() % 50 == 0) p.misc ^= tulk::misc_examined;
      e.points.push_back(p);
    }
    m.edges.push_back(std::move(e));
    left -= n;
  }
  for (int i = 0; i < 1000; ++i) m.logs.push_back("log entry " + std::to_string(i));
  for (std::uint32_t i = 0; i < 10000; ++i) m.props.emplace_back(i * 97 + 1, "state=end");
  return m;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every byte as part of a varint, values into out; returns their count.
std::size_t plain_leb128(const std::string& bytes, std::vector<std::uint32_t>& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* const end = p + bytes.size();
  std::uint32_t* o = out.data();
  while (p < end) {
    std::uint32_t v = *p & 0x7f;
    for (int shift = 7; *p++ & 0x80 && p < end; shift += 7) v |= static_cast<std::uint32_t>(*p & 0x7f) << (shift & 31);
    *o++ = v;
  }
  return static_cast<std::size_t>(o - out.data());
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best and median of the rounds, wall-clock and process CPU.
struct timing {
  std::vector<double> wall, cpu;
  static double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
};

constexpr int rounds = 5;

// f() is timed; prepare() runs untimed before each round.
template <class F, class P>
timing measure(F f, P prepare) {
  timing t;
  for (int round = 0; round < rounds; ++round) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    f();
    t.add(seconds_since(t0), cpu_seconds() - c0);
  }
  return t;
}
template <class F>
timing measure(F f) {
  return measure(f, [] {});
}

// Decodes of bytes from a string buffer or a memory file into a snapshot.
// prepare(), untimed, empties the snapshot, gives the heap's free memory
// back, so that every round builds its vectors in fresh memory, and fills
// the string buffer.
struct decoder {
  const std::string& bytes;
  const tulk::mem_file& file;
  std::uint32_t commit_num;
  unsigned threads;
  unsigned used = 0;
  tulk::model_state back;

  std::stringbuf in;

  void prepare() {
    back = tulk::model_state();
    malloc_trim(0);
    in.str(bytes);
  }
  void from_string() { check(tulk::load_snapshot(in, back, {threads, std::size_t{4} << 20, &used})); }
  void from_mem_file() {
    auto sb = tulk::make_streambuf(tulk::mem_file(file));
    check(tulk::load_snapshot(*sb, back, {threads, std::size_t{4} << 20, &used}));
  }
  void check(bool ok) const {
    if (!ok || back.commit_num != commit_num) {
      std::fprintf(stderr, "decode failed\n");
      std::exit(1);
    }
  }
};

void print_decode(const char* what, const timing& t, double mb, unsigned threads) {
  std::printf("%s, %u thread%s: best %.3f s (CPU %.3f s), %.0f MB/s; median %.3f s (CPU %.3f s), %.0f MB/s\n", what,
              threads, threads == 1 ? "" : "s", timing::best(t.wall), timing::best(t.cpu), mb / timing::best(t.wall),
              timing::median(t.wall), timing::median(t.cpu), mb / timing::median(t.wall));
}

// Snapshots of a few MiB from a memory file, on the threads the decode
// chooses with each least share per thread, beside the one-thread decode
// (medians): where threads start to pay.
void threshold_sweep() {
  std::printf("threads by least bytes per thread, decode from a memory file (medians of %d):\n", rounds);
  for (const std::size_t points : {std::size_t{100000}, std::size_t{250000}, std::size_t{500000},
                                   std::size_t{1000000}}) {
    const tulk::model_state state = make_state(points);
    std::stringbuf out;
    state.save(out);
    const std::string bytes = out.str();
    tulk::mutable_mem_file mf(false);
    mf.append(bytes);
    const tulk::mem_file file(std::move(mf));
    std::printf("  %5.2f MiB:", static_cast<double>(bytes.size()) / (1 << 20));
    double single = 0;
    for (const std::size_t per : {std::size_t{64} << 20, std::size_t{4} << 20, std::size_t{1} << 20,
                                  std::size_t{512} << 10, std::size_t{256} << 10}) {
      tulk::model_state back;
      unsigned used = 0;
      const timing t = measure(
          [&] {
            auto sb = tulk::make_streambuf(tulk::mem_file(file));
            if (!tulk::load_snapshot(*sb, back, {0, per, &used}) || back.commit_num != state.commit_num) std::exit(1);
          },
          [&] {
            back = tulk::model_state();
            malloc_trim(0);
          });
      const double d = timing::median(t.wall);
      if (single == 0) single = d;
      std::printf("  %4zu KiB %u thr %.2f ms (x%.2f)", per >> 10, used, d * 1e3, single / d);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--threshold-sweep") {
    threshold_sweep();
    return 0;
  }
  const std::size_t points = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000000;
  const auto threads = static_cast<unsigned>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0);
  const tulk::model_state state = make_state(points);

  std::string bytes;
  {
    std::stringbuf out;
    state.save(out);
    bytes = out.str();
  }
  // Written over a buffer of the final size, so that the string's growth
  // is not part of the figure.
  std::stringbuf out;
  const timing enc = measure([&] { state.save(out); },
                             [&] {
                               if (out.str().size() == bytes.size() && out.str() != bytes) std::exit(1);
                               out.str(std::string(bytes.size(), '\0'));
                             });
  {
    // The round trip: the decoded snapshot encodes to the same bytes.
    std::stringbuf in(bytes);
    tulk::model_state back;
    std::stringbuf again;
    if (!back.load(in) || !(back == state) || !back.save(again) || again.str() != bytes) {
      std::fprintf(stderr, "round trip failed\n");
      return 1;
    }
  }
  tulk::mutable_mem_file mf(false);
  mf.append(bytes);
  const tulk::mem_file file(std::move(mf));

  decoder threaded{bytes, file, state.commit_num, threads};
  decoder one{bytes, file, state.commit_num, 1};
  const auto fresh = [](decoder& d) { return [&d] { d.prepare(); }; };
  const timing dec = measure([&] { threaded.from_string(); }, fresh(threaded));
  const unsigned used = threaded.used;
  const timing dec1 = measure([&] { one.from_string(); }, fresh(one));
  const timing dec_file = measure([&] { threaded.from_mem_file(); }, fresh(threaded));
  const unsigned used_file = threaded.used;
  const timing dec1_file = measure([&] { one.from_mem_file(); }, fresh(one));
  threaded.prepare();
  one.prepare();

  std::vector<std::uint32_t> values(bytes.size());
  std::size_t nvalues = 0;
  const timing leb = measure([&] { nvalues = plain_leb128(bytes, values); });
  std::string copy(bytes.size(), '\1');
  const timing mcp = measure([&] { std::memcpy(copy.data(), bytes.data(), bytes.size()); });
  if (copy != bytes) return 1;
  // The vectors a decode fills, at their sizes, zeroed in fresh memory.
  tulk::model_state shaped;
  const timing touch = measure(
      [&] {
        shaped.edges.resize(state.edges.size());
        for (std::size_t i = 0; i < state.edges.size(); ++i) {
          shaped.edges[i].nodes.resize(state.edges[i].nodes.size());
          shaped.edges[i].points.resize(state.edges[i].points.size());
        }
      },
      [&] {
        shaped = tulk::model_state();
        malloc_trim(0);
      });
  if (shaped.edges.size() != state.edges.size()) return 1;
  shaped = tulk::model_state();

  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  one.in.str(bytes);
  one.from_string();  // grows the heap
  const timing warm1 = measure([&] { one.from_string(); }, [&] {
    one.back = tulk::model_state();
    one.in.str(bytes);
  });

  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("model_state: %zu points in %zu edges, %.1f MB encoded (%.2f bytes/point); %d rounds each\n", points,
              state.edges.size(), mb, static_cast<double>(bytes.size()) / static_cast<double>(points), rounds);
  std::printf("encode: best %.3f s, %.0f MB/s (%.0f Mpoints/s); median %.3f s\n", timing::best(enc.wall),
              mb / timing::best(enc.wall), static_cast<double>(points) / timing::best(enc.wall) / 1e6,
              timing::median(enc.wall));
  print_decode("decode", dec, mb, used);
  print_decode("decode", dec1, mb, 1);
  print_decode("decode from a memory file", dec_file, mb, used_file);
  print_decode("decode from a memory file", dec1_file, mb, 1);
  print_decode("decode into memory the process holds", warm1, mb, 1);
  std::printf("floor, plain LEB128 loop (%zu values): best %.3f s, %.0f MB/s; median %.3f s\n", nvalues,
              timing::best(leb.wall), mb / timing::best(leb.wall), timing::median(leb.wall));
  std::printf("floor, memcpy: best %.3f s, %.0f MB/s; median %.3f s\n", timing::best(mcp.wall),
              mb / timing::best(mcp.wall), timing::median(mcp.wall));
  std::printf("floor, the decoded vectors built in fresh memory, 1 thread: best %.3f s (CPU %.3f s); median %.3f s\n",
              timing::best(touch.wall), timing::best(touch.cpu), timing::median(touch.wall));
  const auto ratios = [&](const char* what, const timing& t) {
    const double d = timing::median(t.wall);
    std::printf("%s: %.2f times the LEB128 loop, %.1f times memcpy, %.2f times the LEB128 loop and the fresh vectors "
                "together (medians)\n",
                what, d / timing::median(leb.wall), d / timing::median(mcp.wall),
                d / (timing::median(leb.wall) + timing::median(touch.wall)));
  };
  ratios("decode", dec);
  ratios("decode, 1 thread", dec1);
  return 0;
}
