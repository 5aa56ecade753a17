#include "corelib/mem-file.hh"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "corelib/invariant.hh"

namespace tulk {

namespace mem_file_PRIV {

static_assert(sizeof(Head) == 48, "the head must leave 4048 bytes of a block");
static_assert(SMALL_CAPACITY == 4048 && FIRST_TABLE == 506);

namespace {

char* raw_alloc(std::size_t n) {
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return static_cast<char*>(p);
}

std::uint64_t page_size(std::uint64_t k) { return k < SMALL_PAGES ? SMALL_PAGE : LARGE_PAGE; }

std::size_t paged_block_bytes(std::uint64_t cap) { return sizeof(Head) + cap * sizeof(char*); }

// A head block for a paged file with room for cap page pointers; the table
// follows the head in the same allocation.
Head* new_paged_head(std::uint64_t cap) {
  char* block = raw_alloc(paged_block_bytes(cap));
  Head* h = std::construct_at(reinterpret_cast<Head*>(block));
  h->refs.store(1, std::memory_order_relaxed);
  h->npages = 0;
  h->cap = cap;
  h->len = 0;
  h->ntail = 0;
  h->data = block + sizeof(Head);
  return h;
}

// Moves the fields of old into a fresh paged head with a table of cap
// pointers; old is freed. Only its one owner may hold it.
Head* regrow_table(Head* old, std::uint64_t cap) {
  Head* h = new_paged_head(cap);
  h->npages = old->npages;
  h->len = old->len;
  h->ntail = old->ntail;
  std::memcpy(h->pages(), old->pages(), old->npages * sizeof(char*));
  std::destroy_at(old);
  std::free(old);
  return h;
}

}  // namespace

Head* alloc(bool small) {
  if (!small) return new_paged_head(FIRST_TABLE);
  char* block = raw_alloc(BLOCK_SIZE);
  Head* h = std::construct_at(reinterpret_cast<Head*>(block + SMALL_CAPACITY));
  h->refs.store(1, std::memory_order_relaxed);
  h->npages = 0;
  h->cap = 0;
  h->len = 0;
  h->ntail = SMALL_CAPACITY;
  h->data = block;
  return h;
}

void destroy(Head* h) noexcept {
  if (h->small()) {
    void* block = h->data;
    std::destroy_at(h);
    std::free(block);
    return;
  }
  for (std::uint64_t k = 0; k < h->npages; ++k) std::free(h->pages()[k]);
  std::destroy_at(h);
  std::free(h);
}

std::span<char> Head::map(std::uint64_t off) const {
  TULK_INVARIANT(off <= len);
  if (off == len) return {};
  if (small()) return {static_cast<char*>(data) + off, len - off};
  std::uint64_t page, pos, size;
  if (off < SMALL_PAGED_BYTES) {
    page = off / SMALL_PAGE;
    pos = off % SMALL_PAGE;
    size = SMALL_PAGE;
  } else {
    page = SMALL_PAGES + (off - SMALL_PAGED_BYTES) / LARGE_PAGE;
    pos = (off - SMALL_PAGED_BYTES) % LARGE_PAGE;
    size = LARGE_PAGE;
  }
  return {pages()[page] + pos, std::min(size - pos, len - off)};
}

}  // namespace mem_file_PRIV

using namespace mem_file_PRIV;

std::span<const char> mem_file::map_empty(std::uint64_t off) {
  TULK_INVARIANT(off == 0);
  return {};
}

std::span<char> mutable_mem_file::map_tail() {
  Head* h = _h;
  if (h->small()) {
    if (h->ntail > 0) return {static_cast<char*>(h->data) + h->len, h->ntail};
    // The block is full: it becomes page 0 of a paged file, and the bytes
    // its head occupied become the rest of that page.
    char* block = static_cast<char*>(h->data);
    Head* p = new_paged_head(FIRST_TABLE);
    p->npages = 1;
    p->len = h->len;
    p->ntail = BLOCK_SIZE - SMALL_CAPACITY;
    p->pages()[0] = block;
    std::destroy_at(h);
    _h = p;
    return {block + SMALL_CAPACITY, p->ntail};
  }
  if (h->ntail > 0) {
    char* last = h->pages()[h->npages - 1];
    std::uint64_t size = page_size(h->npages - 1);
    return {last + size - h->ntail, h->ntail};
  }
  if (h->npages == h->cap) _h = h = regrow_table(h, 2 * h->cap + 6);
  std::uint64_t size = page_size(h->npages);
  char* page = raw_alloc(size);
  h->pages()[h->npages++] = page;
  h->ntail = size;
  return {page, size};
}

void mutable_mem_file::add_tail(std::uint64_t n) {
  std::uint64_t ntail = _h->ntail;
  TULK_INVARIANT(n <= ntail);
  _h->len += n;
  _h->ntail = ntail - n;
}

void mutable_mem_file::append(std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> tail = map_tail();
    std::size_t n = std::min<std::size_t>(tail.size(), bytes.size());
    std::memcpy(tail.data(), bytes.data(), n);
    add_tail(n);
    bytes.remove_prefix(n);
  }
}

}  // namespace tulk
