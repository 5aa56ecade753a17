// Faults in the pages of memory ranges on a thread of its own, so that one
// thread filling a large table in order does not stop at every fresh page:
// on the test machines the kernel's fault and zeroing of a page cost more
// than filling it. The ranges' content is never touched, so their owner
// may write them before, during or after; a range freed meanwhile is
// harmless (the kernel refuses it, or faults in someone else's pages).
//
// Linux's MADV_POPULATE_WRITE; on a kernel without it the thread stops at
// the first range. Ranges are taken in the order given; those still queued
// are dropped when the object goes, which stops and joins the thread.
// add() belongs to the owner's thread. Errors: only those of making the
// thread (std::system_error) and std::bad_alloc.
//
//   PagePrefault warm;
//   warm.add(block, bytes);  // returns at once; later writes fault less
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace tulk::show {

class PagePrefault {
 public:
  PagePrefault();
  PagePrefault(const PagePrefault&) = delete;
  PagePrefault& operator=(const PagePrefault&) = delete;

  void add(void* start, std::size_t bytes);

 private:
  void run(const std::stop_token& stop);
  // Whether the kernel still takes the request.
  static bool populate(char* start, std::size_t bytes, const std::stop_token& stop);

  std::mutex _mutex;
  std::condition_variable_any _wake;
  std::deque<std::pair<char*, std::size_t>> _ranges;
  std::jthread _thread;  // last: it uses the members above
};

}  // namespace tulk::show
