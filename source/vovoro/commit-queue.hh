// tulk::commit_queue: the group commit of one repository. Sessions queue
// their commits; one thread of the queue's own takes everything queued,
// admits it in order (validation, spatial check, numbering) and stores the
// accepted records in one write transaction with one sync
// (vovoro_model::commit_group); only then does each result go back to the
// event loop that asked, so an OK always names a synced record. A commit
// that finds the queue idle is stored at once: a lone client waits for its
// own sync only. After a group the thread waits awake for a moment
// (kStayAwake) before it sleeps: the next commit of a client that commits
// in a row then finds it running. While commits come one at a time, the
// thread runs on the processors that take the disk's completion interrupts
// (disk_placement), where waking from each sync costs least.
//
//   queue.submit(std::move(entry), std::move(share))
//       .async_wait(io_ctx.get_executor(), [](likely<vovoro_model::commit_result>&& r) { ... });
//
// Threads: submit() from any thread; the queue's thread fulfils the
// promise, and the future delivers the result on the executor it waits on.
// The destructor lets the queued commits finish, then joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corelib/future.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk {

class commit_queue {
 public:
  // After how many groups of one in a row the thread moves next to the
  // disk's completions.
  static constexpr unsigned kLoneBeforeDisk = 8;

  explicit commit_queue(std::shared_ptr<vovoro_model> model);
  ~commit_queue();
  commit_queue(const commit_queue&) = delete;
  commit_queue& operator=(const commit_queue&) = delete;

  // share: the request body's share of the budget, given back once the
  // commit is done.
  future<vovoro_model::commit_result> submit(vovoro_model::group_entry&& entry, budget_share&& share);

 private:
  struct item {
    promise<vovoro_model::commit_result> p;
    budget_share share;
  };
  // The most commits stored in one transaction.
  static constexpr std::size_t kMaxGroup = 256;
  // How long the thread waits awake for the next commit before it sleeps.
  static constexpr std::chrono::microseconds kStayAwake{300};

  void run();
  // Swaps everything queued into the (empty) vectors, waiting for it;
  // false once the queue stops and nothing is left.
  bool take(std::vector<vovoro_model::group_entry>& entries, std::vector<item>& items);

  std::shared_ptr<vovoro_model> _model;
  std::mutex _mtx;
  std::condition_variable _cv;
  std::vector<vovoro_model::group_entry> _entries;
  std::vector<item> _items;
  // Something is queued (read without the lock while the thread waits awake).
  std::atomic<bool> _queued{false};
  bool _sleeping = false;  // the thread waits on _cv
  bool _stop = false;
  std::thread _thread;
};

}  // namespace tulk
