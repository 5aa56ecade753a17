/*
 * Puts the head and its bytes into one malloc block, so the single free() in destroy() releases
 * both; a failed malloc throws before anything is built.
 */
#include "corelib/buffer.hh"

#include <cstdlib>
#include <memory>
#include <new>

namespace tulk::buffer_PRIV {

static_assert(sizeof(Head) == 16);

Head* alloc(std::uint32_t len) {
  void* p = std::malloc(sizeof(Head) + len);
  if (!p) throw std::bad_alloc();
  Head* h = std::construct_at(static_cast<Head*>(p));
  h->refs.store(1, std::memory_order_relaxed);
  h->len = len;
  h->data = static_cast<char*>(p) + sizeof(Head);
  return h;
}

void destroy(Head* h) noexcept {
  std::destroy_at(h);
  std::free(h);
}

}  // namespace tulk::buffer_PRIV
