// The first bytes of a connection into the ClientHello peek: a protocol
// the server speaks (the same that alpn_pick takes from the list), none, or
// "not a complete hello"; never a read past the bytes.
#include <cstdlib>
#include <string_view>

#include "fuzz-input.hh"
#include "vovoro/tls-hello.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied, so that a read past the end is one past the heap block.
  const std::string bytes = tulk_fuzz::bytes_of(data, size);
  const std::size_t record = tulk::tls_record_size(bytes);
  if (bytes.size() >= 5 && record < 5) std::abort();
  const std::optional<std::string_view> alpn = tulk::hello_alpn(bytes);
  if (alpn && !alpn->empty() && *alpn != "tulk/1.1" && *alpn != "http/1.1") std::abort();
  if (alpn && record > bytes.size()) std::abort();
  const std::string_view picked = tulk::alpn_pick(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (!picked.empty() && picked != "tulk/1.1" && picked != "http/1.1") std::abort();
  return 0;
}
