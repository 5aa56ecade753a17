// A small reference-counted byte array: one allocation of a 16-byte head
// followed by the bytes. The holders manage the count themselves (atomic);
// the one that brings it to 0 calls destroy().
#pragma once

#include <atomic>
#include <cstdint>

namespace tulk::buffer_PRIV {

struct Head {
  std::atomic<std::uint32_t> refs;
  std::uint32_t len;
  char* data;  // the bytes right after the head
};

// A new array with room for len bytes and count 1; throws std::bad_alloc.
Head* alloc(std::uint32_t len);
void destroy(Head* h) noexcept;

}  // namespace tulk::buffer_PRIV
