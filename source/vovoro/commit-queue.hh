// tulk::commit_queue: the group commit of one repository. Sessions queue
// their commits; one thread of the queue's own takes everything queued,
// admits it in order (validation, spatial check, numbering) and stores the
// accepted records in one write transaction with one sync
// (vovoro_model::commit_group); only then does each result go back to the
// event loop that asked, so an OK always names a synced record. A commit
// that finds the queue idle is stored at once: a lone client waits for its
// own sync only.
//
//   queue.submit(io_ctx.get_executor(), std::move(entry), std::move(share))
//       .async_wait(io_ctx.get_executor(), [](likely<vovoro_model::commit_result>&& r) { ... });
//
// Threads: submit() from any thread; results are delivered on the given
// executor (dropped, with the promise broken, when its context is gone).
// The destructor lets the queued commits finish, then joins the thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corelib/future.hh"
#include "corelib/weak-executor.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk {

class commit_queue {
 public:
  explicit commit_queue(std::shared_ptr<vovoro_model> model);
  ~commit_queue();
  commit_queue(const commit_queue&) = delete;
  commit_queue& operator=(const commit_queue&) = delete;

  // share: the request body's share of the budget, given back once the
  // commit is done.
  future<vovoro_model::commit_result> submit(const boost::asio::any_io_executor& home,
                                             vovoro_model::group_entry&& entry, budget_share&& share);

 private:
  struct item {
    promise<vovoro_model::commit_result> p;
    weak_executor<boost::asio::any_io_executor> home;
    budget_share share;
  };
  // The most commits stored in one transaction.
  static constexpr std::size_t kMaxGroup = 256;

  void run();

  std::shared_ptr<vovoro_model> _model;
  std::mutex _mtx;
  std::condition_variable _cv;
  std::deque<vovoro_model::group_entry> _entries;
  std::deque<item> _items;
  bool _stop = false;
  std::thread _thread;
};

}  // namespace tulk
