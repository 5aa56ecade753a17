#include "vovoro/commit-queue.hh"

#include <algorithm>
#include <utility>

namespace tulk {

commit_queue::commit_queue(std::shared_ptr<vovoro_model> model)
    : _model(std::move(model)), _thread([this] { run(); }) {}

commit_queue::~commit_queue() {
  {
    std::lock_guard lk(_mtx);
    _stop = true;
  }
  _cv.notify_one();
  _thread.join();
}

future<vovoro_model::commit_result> commit_queue::submit(const boost::asio::any_io_executor& home,
                                                         vovoro_model::group_entry&& entry, budget_share&& share) {
  promise<vovoro_model::commit_result> p;
  future<vovoro_model::commit_result> f = p.get_future();
  {
    std::lock_guard lk(_mtx);
    _entries.push_back(std::move(entry));
    _items.push_back({std::move(p), weak_executor<boost::asio::any_io_executor>(home), std::move(share)});
  }
  _cv.notify_one();
  return f;
}

void commit_queue::run() {
  // Reused from group to group.
  std::vector<vovoro_model::group_entry> entries;
  std::vector<item> items;
  for (;;) {
    {
      std::unique_lock lk(_mtx);
      _cv.wait(lk, [this] { return _stop || !_entries.empty(); });
      if (_entries.empty()) return;
      while (!_entries.empty() && entries.size() < kMaxGroup) {
        entries.push_back(std::move(_entries.front()));
        items.push_back(std::move(_items.front()));
        _entries.pop_front();
        _items.pop_front();
      }
    }
    _model->commit_group(entries);
    for (std::size_t i = 0; i < items.size(); ++i) {
      item& it = items[i];
      it.share = budget_share();
      it.home.post([p = std::move(it.p), r = std::move(entries[i].result)]() mutable { std::move(p).set(std::move(r)); });
    }
    entries.clear();
    items.clear();
  }
}

}  // namespace tulk
