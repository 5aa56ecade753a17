/*
 * Connects each downloader to the shared transfer thread and carries finished files back to its
 * owner. A constructor obtains the thread, requests its URLs and stores a cache reference per
 * item. A finish then travels through notify_finish() and post_finish(), which completes the
 * pending wait or saves the outcome for the next do_wait(); do_get() takes items off the finished
 * list and turns their bytes into streams. Separate locks guard the thread pointer, the cached
 * files (cache_mtx) and each downloader's items and wait (mtx).
 */
#include "corelib/downloader.hh"

#include <atomic>

#include "corelib/detail/downloader-cache.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "corelib/streambuf.hh"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <future>
#include <utility>
#include <ios>

namespace tulk {

namespace {

// Guards the pointer and the count below, which change together: the pointer is set exactly while
// the count is above zero.
std::mutex _curl_thread_mtx;
std::shared_ptr<CurlThread> _curl_thread;
int _curl_thread_refc = 0;

// Counts the execution contexts that use the transfer thread; the last one
// to shut down stops and joins it.
class DownloadService : public boost::asio::execution_context::service {
 public:
  using key_type = DownloadService;
  static boost::asio::execution_context::id id;

  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;
  // A service added while its context was already shutting down is
  // destroyed without shutdown(): it must still give up its count.
  ~DownloadService() override { release(); }

  explicit DownloadService(boost::asio::execution_context& ctx) : service(ctx) {
    std::shared_ptr<CurlThread> made;
    {
      std::lock_guard lk(_curl_thread_mtx);
      if (_curl_thread_refc > 0) {
        ++_curl_thread_refc;
        return;
      }
      made = std::make_shared<CurlThread>();
      _curl_thread = made;
      _curl_thread_refc = 1;
    }
    made->thread = std::thread([t = made.get()] { t->start(); });
  }

 private:
  void shutdown() override { release(); }

  void release() {
    // Runs from shutdown() and again from the destructor; the flag lets only the first call lower
    // the count.
    if (std::exchange(released, true)) return;
    std::shared_ptr<CurlThread> t;
    {
      std::lock_guard lk(_curl_thread_mtx);
      if (--_curl_thread_refc > 0) return;
      // Moved out under the lock but shut down after it, so the join does not block other users of
      // the mutex; a service created meanwhile sees count 0 and makes a new thread.
      t = std::move(_curl_thread);
    }
    if (t) t->shutdown();
  }

  bool released = false;
};

boost::asio::execution_context::id DownloadService::id;

std::shared_ptr<CurlThread> transfer_thread(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  // Creates the service on a context's first downloader and finds it afterwards, so the count is
  // per context, not per downloader.
  boost::asio::use_service<DownloadService>(ctx);
  std::lock_guard lk(_curl_thread_mtx);
  return _curl_thread;
}

std::shared_ptr<CurlThread> current_thread() {
  std::lock_guard lk(_curl_thread_mtx);
  return _curl_thread;
}

std::atomic<std::int64_t> _limit_setting{1073741824};

}  // namespace

// ---- cache references

void CacheFileRef::release() noexcept {
  if (!file) return;
  std::lock_guard lk(file->owner.cache_mtx);
  file->refc -= 1;
  // Slots count from 1, and 0 means not registered. Only expired entries at the tail are popped,
  // because removing one in the middle would shift the slots other references hold: of three,
  // releasing slot 2 leaves a gap, and releasing slot 3 then pops both. An earlier pop may have
  // taken this entry already, hence the size check.
  if (slot != 0) {
    auto& regs = file->downloaders;
    if (slot <= regs.size()) regs[slot - 1].dl.reset();
    while (!regs.empty() && regs.back().dl.expired()) regs.pop_back();
  }
  file = nullptr;
  slot = 0;
}

void CacheFile::notify_finish(const std::error_code& ec) {
  // Backwards, since the list shrinks only at its tail: if handling k = 3 of four entries pops
  // three, k = 2 and 1 are skipped and k = 0 is still valid.
  for (std::size_t k = downloaders.size(); k-- > 0;) {
    if (k >= downloaders.size()) continue;  // an ending downloader trimmed the tail
    auto dl = downloaders[k].dl.lock();
    if (!dl) {
      downloaders[k] = {};
      continue;
    }
    std::uint32_t index = downloaders[k].index;
    dl->post_finish(ec, index);
    dl.reset();  // may end the downloader here, releasing its references
  }
}

// ---- downloader state

downloader_PRIV::~downloader_PRIV() {
  for (auto k = items.size(); k-- > 0;) items[k].file_ref.release();
}

// Needs mtx held and an item not yet at 1001, or it would be counted and linked twice. Finished
// items form a list through next_done, as index + 1 with 0 for the end: item 2 and then item 0
// finishing gives done_head 3 and items[2].next_done 1.
void downloader_PRIV::mark_finished(std::uint32_t i) {
  Item& it = items[i];
  std::int32_t old = it.progress;
  it.progress = 1001;
  it.next_done = 0;
  if (done_head == 0) {
    done_head = i + 1;
  } else {
    std::uint32_t k = done_head - 1;
    while (items[k].next_done != 0) k = items[k].next_done - 1;
    items[k].next_done = i + 1;
  }
  progress_sum += 1001 - old;
  finished += 1;
}

int downloader_PRIV::progress() const {
  const std::uint64_t n = items.size();
  // Also answers for an empty list, which would divide by zero below. With 3 of 4 files finished
  // and the last at 0, the result is 3003 * 1000 / 4004 = 750.
  if (finished == n) return 1001;
  if (progress_sum <= 0) return 0;
  return static_cast<int>(static_cast<std::uint64_t>(progress_sum) * 1000 / (n * 1001));
}

void downloader_PRIV::post_call(std::unique_ptr<downloader::WaitOp> op, std::error_code ec, int prog) {
  boost::asio::post(executor, [op = std::move(op), ec, prog]() mutable {
    cb_wrapper_PRIV::complete(std::move(op), ec, prog);
  });
}

void downloader_PRIV::post_finish(const std::error_code& ec, std::uint32_t index) {
  std::unique_ptr<downloader::WaitOp> op;
  int prog = 0;
  {
    std::lock_guard lk(mtx);
    if (index >= items.size() || items[index].progress == 1001) return;
    op = std::move(cur_op);
    // Without a pending wait, several finishes merge into one saved outcome that keeps only the
    // latest error code; do_get() still delivers every one of the items.
    if (!op) {
      saved_ec = ec;
      saved_pending = true;
    } else {
      saved_pending = false;
    }
    mark_finished(index);
    print("do_post: ", index, ' ', ec ? 0 : 1);
    ready = true;
    prog = progress();
  }
  if (op) post_call(std::move(op), ec, prog);
}

// Finishes items whose file is already complete in the cache. The two locks are taken one after
// the other, not nested, so an item may finish through post_finish() in between and is checked
// again.
void downloader_PRIV::check_existing() {
  std::vector<std::uint32_t> done;
  {
    std::lock_guard lk(thread->cache_mtx);
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      auto* f = items[i].file_ref.file;
      if (f && f->state == CacheFile::complete) done.push_back(i);
    }
  }
  std::lock_guard lk(mtx);
  for (auto i : done) {
    if (items[i].progress == 1001) continue;
    saved_pending = true;
    mark_finished(i);
    print("do_check: ", i, ' ', 1);
    ready = true;
  }
}

void downloader_PRIV::do_wait(std::unique_ptr<downloader::WaitOp> op) {
  std::error_code ec;
  int prog = 0;
  bool now = false;
  {
    std::lock_guard lk(mtx);
    if (saved_pending) {
      saved_pending = false;
      ec = saved_ec;
      ready = true;
      now = true;
    } else {
      TULK_INVARIANT(!cur_op);
      cur_op = std::move(op);
      // From here do_get() throws until another file finishes.
      ready = false;
    }
    prog = progress();
  }
  if (now) post_call(std::move(op), ec, prog);
}

downloader::result downloader_PRIV::do_get() {
  std::uint32_t a;
  CacheFileRef ref;
  {
    std::lock_guard lk(mtx);
    if (!ready) throw std::future_error(std::future_errc::broken_promise);
    if (done_head == 0) return {nullptr, 0};
    a = done_head - 1;
    done_head = items[a].next_done;
    ref = std::move(items[a].file_ref);
  }
  mem_file content;
  {
    // The content is taken before the reference is given up, because an unreferenced file may be
    // evicted. release() locks cache_mtx again, which relies on that mutex being recursive.
    std::lock_guard lk(thread->cache_mtx);
    if (ref.file && ref.file->content) content = ref.file->content;
    ref.release();
  }
  if (!content) return {nullptr, a};
  return {make_streambuf(std::move(content)), a};
}

// ---- the handle

downloader::downloader(const boost::asio::any_io_executor& ex, std::string&& url) {
  auto t = transfer_thread(ex);
  _priv = std::make_shared<downloader_PRIV>(t, ex);
  _priv->items.resize(1);
  CacheFileRef ref = t->download(url, _priv, 0, nullptr);
  {
    std::lock_guard lk(_priv->mtx);
    _priv->items[0].file_ref = std::move(ref);
  }
  _priv->check_existing();
}

downloader::downloader(const boost::asio::any_io_executor& ex, const std::vector<std::string>& urls) {
  auto t = transfer_thread(ex);
  _priv = std::make_shared<downloader_PRIV>(t, ex);
  // Every item exists before the first request can finish, so an early
  // finish always finds its item; it is reported once, by the first wait.
  _priv->items.resize(urls.size());
  for (std::uint32_t i = 0; i < urls.size(); ++i) {
    CacheFileRef ref = t->download(urls[i], _priv, i, &urls);
    std::lock_guard lk(_priv->mtx);
    _priv->items[i].file_ref = std::move(ref);
  }
  _priv->hinted.clear();
  _priv->check_existing();
}

downloader::~downloader() = default;

void downloader::do_wait(downloader_PRIV* state, std::unique_ptr<WaitOp> op) { state->do_wait(std::move(op)); }

downloader::result downloader::do_get() const { return _priv->do_get(); }

void downloader::update_login(std::string&& user, std::string&& password) {
  if (auto t = current_thread()) t->updateLogin(std::move(user), std::move(password), false);
}

namespace {
std::atomic<bool> _file_urls{false};
}  // namespace

void downloader::allow_file_urls() noexcept { _file_urls.store(true); }
bool downloader::file_urls_allowed() noexcept { return _file_urls.load(); }

void downloader::when_idle(std::string&& url) {
  if (auto t = current_thread()) t->downloadIfIdle(url);
}

void downloader::set_cache_limit(std::int64_t bytes) {
  std::shared_ptr<CurlThread> t;
  {
    // Threads are created under this same lock, so a running one is seen here and a later one is
    // created after the new value is stored.
    std::lock_guard lk(_curl_thread_mtx);
    _limit_setting = bytes;
    t = _curl_thread;
  }
  if (t) t->set_limit(bytes);
}

std::int64_t downloader_default_limit() { return _limit_setting.load(); }

namespace {
// The largest value, which no file size can exceed until set_file_limit() lowers it.
std::atomic<std::uint64_t> _file_limit{UINT64_MAX};
}  // namespace

void downloader::set_file_limit(std::uint64_t bytes) noexcept { _file_limit.store(bytes); }

std::uint64_t downloader_file_limit() { return _file_limit.load(); }

}  // namespace tulk
