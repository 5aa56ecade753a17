/*
 * Walks a ClientHello in place: hello_alpn waits until tls_record_size shows the whole record is
 * there, peels its nested length-prefixed fields with reader, and hands the ALPN list to
 * alpn_pick. A short read yields zero or an empty reader instead of stopping, so the parse runs on
 * and tests ok() before it uses a result. A name returned points into the caller's bytes and lives
 * only as long as they do.
 */
#include "vovoro/tls-hello.hh"

#include <cstdint>
#include <cstring>

namespace tulk {

namespace {

// A bounds-checked reader over the hello's bytes; any read past the end
// makes it bad for good.
class reader {
 public:
  reader(const unsigned char* p, std::size_t n) noexcept : _p(p), _n(n) {}

  std::size_t number(std::size_t bytes) noexcept {
    if (bytes > _n) return fail();
    std::size_t v = 0;
    // Big-endian: the bytes 0x01 0x02 give 1 << 8 | 2 = 258.
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | _p[i];
    _p += bytes;
    _n -= bytes;
    return v;
  }
  // The next n bytes as a reader of their own.
  reader sub(std::size_t n) noexcept {
    if (n > _n) {
      fail();
      // This empty reader's own ok() is still true; the failure is recorded only in the parent, so
      // callers must test that one too.
      return reader(nullptr, 0);
    }
    reader r(_p, n);
    _p += n;
    _n -= n;
    return r;
  }
  void skip(std::size_t n) noexcept { sub(n); }
  // A field of `bytes` length bytes, then that many bytes.
  reader field(std::size_t bytes) noexcept { return sub(number(bytes)); }

  bool ok() const noexcept { return _ok; }
  bool empty() const noexcept { return _n == 0; }
  const unsigned char* data() const noexcept { return _p; }
  std::size_t size() const noexcept { return _n; }

 private:
  std::size_t fail() noexcept {
    _ok = false;
    // With nothing left, later reads of one byte or more fail as well.
    _n = 0;
    return 0;
  }
  const unsigned char* _p;
  std::size_t _n;
  bool _ok = true;
};

constexpr unsigned kHandshakeRecord = 22;
constexpr unsigned kClientHello = 1;
constexpr unsigned kAlpnExtension = 16;

}  // namespace

std::string_view alpn_pick(const unsigned char* list, std::size_t len) noexcept {
  for (std::size_t i = 0; i < len;) {
    const std::size_t n = list[i];
    const char* name = reinterpret_cast<const char*>(list + i + 1);
    // Must come before memcmp, which would otherwise read past the list when a length overstates
    // what remains.
    if (i + 1 + n > len) break;
    if (n == 8 && (std::memcmp(name, "tulk/1.1", 8) == 0 || std::memcmp(name, "http/1.1", 8) == 0))
      return {name, 8};
    i += 1 + n;
  }
  return {};
}

std::size_t tls_record_size(std::string_view bytes) noexcept {
  if (bytes.size() < 5) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Length bytes 0x02 0x00 give 5 + 512 = 517.
  return 5 + (std::size_t{p[3]} << 8 | p[4]);
}

std::optional<std::string_view> hello_alpn(std::string_view bytes) noexcept {
  const std::size_t size = tls_record_size(bytes);
  if (size == 0 || bytes.size() < size) return std::nullopt;
  // Bounded by this record, even if bytes already holds more after it.
  reader record(reinterpret_cast<const unsigned char*>(bytes.data()), size);
  if (record.number(1) != kHandshakeRecord) return std::nullopt;
  record.skip(4);  // version, length
  if (record.number(1) != kClientHello) return std::nullopt;
  reader hello = record.sub(record.number(3));  // fails when the hello goes on in another record
  hello.skip(2 + 32);                           // version, random
  hello.field(1);                               // session id
  hello.field(2);                               // cipher suites
  hello.field(1);                               // compression methods
  if (!record.ok() || !hello.ok()) return std::nullopt;
  if (hello.empty()) return std::string_view();  // no extensions
  reader extensions = hello.field(2);
  while (hello.ok() && extensions.ok() && !extensions.empty()) {
    const std::size_t type = extensions.number(2);
    reader data = extensions.field(2);
    // A truncated extension of another type has marked extensions bad, which ends the loop and
    // gives nullopt below.
    if (type != kAlpnExtension) continue;
    reader list = data.field(2);
    if (!extensions.ok() || !data.ok() || !list.ok()) return std::nullopt;
    return alpn_pick(list.data(), list.size());
  }
  if (!hello.ok() || !extensions.ok()) return std::nullopt;
  return std::string_view();
}

}  // namespace tulk
