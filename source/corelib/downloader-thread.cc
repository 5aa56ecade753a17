// The transfer thread: request queues, the pass loop over one curl multi
// handle, prefetch hints and eviction.
#include "corelib/detail/downloader-cache.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"

#include <algorithm>
#include <chrono>
#include <ios>
#include <stdexcept>
#include <thread>

namespace tulk {

namespace {

// A default id stands for no transfer thread, and equals that of no running thread.
std::atomic<std::thread::id> _active_tid{};

// The login is stripped, so one file asked for under different logins shares one cache entry. The
// queues carry the URL as given, because setLoginInfo reads the login from it.
std::string key_of(const std::string& url) { return curl_url(url.c_str()).cannolize().whole(); }

}  // namespace

// The steady clock keeps last_use in order even when the wall clock is changed.
std::int64_t downloader_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool downloader_on_transfer_thread() { return _active_tid.load() == std::this_thread::get_id(); }
void downloader_set_transfer_thread(bool on) { _active_tid.store(on ? std::this_thread::get_id() : std::thread::id{}); }

// For "/a/b/c" and "/a/d/e" the last shared slash is at 2; one slash remains in "b/c", so the
// result is "../d/e". When only the root is shared, p2 is returned whole.
std::string downloader_relative_ref(std::string_view p1, std::string_view p2) {
  TULK_INVARIANT(!p1.empty() && p1[0] == '/' && !p2.empty() && p2[0] == '/');
  std::size_t k = 0;
  for (std::size_t i = 1; i < p1.size() && i < p2.size() && p1[i] == p2[i]; ++i)
    if (p1[i] == '/') k = i;
  if (k == 0) return std::string(p2);
  TULK_INVARIANT(p2[k] == '/');
  std::string out;
  for (std::size_t i = k + 1; i < p1.size(); ++i)
    if (p1[i] == '/') out += "../";
  out.append(p2.substr(k + 1));
  return out;
}

// At most 1 s, so that new URLs and a stop are seen within a second.
std::int64_t downloader_wait_us(long timeout_ms) {
  // A negative timeout is curl's way of saying that it has none set.
  if (timeout_ms < 0 || timeout_ms > 1000) return 1000000;
  return std::int64_t{timeout_ms} * 1000;
}

CurlThread::CurlThread() : cache_limit(downloader_default_limit()) {
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_ALL); rc != CURLE_OK)
    throw std::system_error(curl_easy_error(rc), "curl_global_init");
}

CurlThread::~CurlThread() {
  // Normally stopped by the last context's shutdown; a transfer thread
  // still running here (a context destroyed without shutting its service
  // down, or the last reference dropped at exit) is stopped first, since
  // it waits on members about to go.
  if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, so it is detached when the destructor runs on it.
    thread.detach();
  } else {
    shutdown();
  }
  {
    std::lock_guard lk(cache_mtx);
    cache.clear();
  }
  curl_global_cleanup();
}

void CurlThread::set_limit(std::int64_t bytes) {
  std::lock_guard lk(limits_mtx);
  cache_limit = bytes;
}

void CurlThread::shutdown() {
  {
    // Set under the mutex that run() holds while testing stop, so the wake-up cannot fall between
    // its test and its wait.
    std::lock_guard lk(input_mtx);
    stop = true;
  }
  input_cv.notify_all();
  if (thread.joinable()) thread.join();
}

// Takes a reference on the entry for this URL, creating it if needed, and queues the URL unless
// the content is there. The number in the returned reference is the caller's 1-based place in
// downloaders, or 0 when the entry was already complete and nothing will be notified.
CacheFileRef CurlThread::download(const std::string& url, const std::shared_ptr<downloader_PRIV>& dl,
                                  std::uint32_t index, const std::vector<std::string>* list) {
  curl_url parsed(url.c_str());
  parsed.cannolize();
  const std::string key = parsed.whole();
  const std::string p1 = parsed.get_field(CURLUPART_PATH).string();
  const std::string root = parsed.no_path().whole();

  std::unique_lock lk(cache_mtx);
  auto& slot_ptr = cache[key];
  if (!slot_ptr) slot_ptr = std::make_unique<CacheFile>(*this);
  CacheFile& entry = *slot_ptr;
  entry.last_use = downloader_now_us();
  entry.refc += 1;
  if (entry.state == CacheFile::complete) return {&entry, 0};
  entry.downloaders.push_back({dl, index});
  CacheFileRef ref(&entry, static_cast<std::uint32_t>(entry.downloaders.size()));
  // fail_all_waiting sets dead under this same mutex, so a caller is either in its sweep or sees
  // the flag here. notify_finish runs with cache_mtx held, here and elsewhere.
  if (dead) {
    // Nothing will serve the queue any more: fail now (the item exists).
    entry.state = CacheFile::failed;
    entry.notify_finish(std::make_error_code(std::io_errc::stream));
    return ref;
  }
  // Later files of the list are announced in this request's headers. A running transfer is skipped
  // because curl already has its header list. After everything beyond index 3 was announced
  // hinted_all_from is 4, so requests for index 3 and up skip the scan; 0 means not yet.
  if (list && entry.state != CacheFile::running && !(dl->hinted_all_from && index + 1 >= dl->hinted_all_from)) {
    bool all = true;
    std::size_t lines = 0;
    for (std::size_t j = index + 1; j < list->size(); ++j) {
      const std::string& other = (*list)[j];
      if (dl->hinted.count(other)) continue;
      if (lines == max_hint_lines) {
        all = false;  // the next request announces the rest
        break;
      }
      // Entered before the server is known, so a file listed twice is announced once. One on
      // another server is taken out again below, and can be announced by a request to that server.
      dl->hinted.insert(other);
      curl_url u(other.c_str());
      // These parts must be read before no_path(), which replaces the path and drops query and
      // fragment.
      const curl_str p2 = u.get_field(CURLUPART_PATH), query = u.get_field(CURLUPART_QUERY),
                     fragment = u.get_field(CURLUPART_FRAGMENT);
      if (u.cannolize().no_path().whole() != root) {
        dl->hinted.erase(other);
        all = false;
        continue;
      }
      std::string line = "TulkWillGet: " + downloader_relative_ref(p1, p2.view());
      if (!query.empty()) line.append("?").append(query.view());
      if (!fragment.empty()) line.append("#").append(fragment.view());
      // On failure curl_slist_append returns null and leaves the old list intact, so the result is
      // checked before it replaces headers.
      curl_slist* more = curl_slist_append(entry.headers, line.c_str());
      if (!more) throw std::bad_alloc();
      entry.headers = more;
      ++lines;
    }
    if (all) dl->hinted_all_from = index + 1;
  }
  // run() takes cache_mtx while holding input_mtx. Taking them here in the opposite order could
  // deadlock, so the cache is released first.
  lk.unlock();
  {
    std::lock_guard in(input_mtx);
    requests.push_back(url);
  }
  input_cv.notify_one();
  return ref;
}

// Queues a prefetch without taking a reference, so the entry may be evicted before its turn; run()
// then drops the request.
void CurlThread::downloadIfIdle(const std::string& url) {
  const std::string key = key_of(url);
  {
    std::lock_guard lk(cache_mtx);
    auto& slot_ptr = cache[key];
    if (slot_ptr) {
      slot_ptr->last_use = downloader_now_us();
      if (slot_ptr->state == CacheFile::complete) return;
    } else {
      slot_ptr = std::make_unique<CacheFile>(*this);
      slot_ptr->last_use = downloader_now_us();
    }
  }
  {
    std::lock_guard in(input_mtx);
    idle_requests.push_back(url);
  }
  input_cv.notify_one();
}

// Evicts unreferenced entries, least recently used first, until the total fits. With a limit of
// 100 and idle entries of 60 (older) and 70, only the 60 goes. Referenced entries stay, so the
// total can remain above the limit.
void CurlThread::tryMakeSpace() {
  std::int64_t limit;
  {
    std::lock_guard lk(limits_mtx);
    limit = cache_limit;
  }
  std::lock_guard lk(cache_mtx);
  if (cache_size <= limit) return;
  std::vector<std::pair<std::int64_t, const std::string*>> idle;
  for (auto& [key, entry] : cache) {
    if (entry->refc < 0) throw std::runtime_error("negative refc???");
    if (entry->refc == 0) idle.emplace_back(entry->last_use, &key);
  }
  // Newest first, so that the oldest is at the back, where it is cheap to take off.
  std::sort(idle.begin(), idle.end(), [](auto& a, auto& b) { return a.first > b.first; });
  while (!idle.empty() && cache_size > limit) {
    auto it = cache.find(*idle.back().second);
    idle.pop_back();
    cache_size -= static_cast<std::int64_t>(it->second->content.length());
    print("evict: ", it->first);
    cache.erase(it);
  }
}

void CurlThread::start() {
  print(1, "Cache thread started");
  try {
    run();
    print(1, "Cache thread finished");
  } catch (const std::exception& e) {
    print("Cache thread error: ", e.what());
  }
  // Runs after a normal stop as well as after an error, so nobody is left waiting for a thread
  // that has gone.
  fail_all_waiting();
}

void CurlThread::fail_all_waiting() {
  std::lock_guard lk(cache_mtx);
  dead = true;
  for (auto& [key, entry] : cache) {
    if (entry->state == CacheFile::complete || entry->downloaders.empty()) continue;
    entry->state = CacheFile::failed;
    entry->notify_finish(std::make_error_code(std::io_errc::stream));
  }
}

// The caller holds cache_mtx. The reference added here is the transfer's own, and destroy() gives
// it back. The old content leaves cache_size now; destroy() adds the length of whatever the entry
// holds at the end.
void CurlThread::start_transfer(void* multi, const std::string& key, CacheFile& entry, const std::string& queued,
                                running_list& running) {
  if (!entry.buffer) entry.buffer.emplace(false);
  // Made before the counters change, so a throw here leaves state, refc and cache_size as they
  // were.
  auto item = std::make_unique<DownloadItem>(static_cast<CURLM*>(multi), key, entry);
  cache_size -= static_cast<std::int64_t>(entry.content.length());
  entry.state = CacheFile::running;
  entry.refc += 1;
  running.push_back(std::move(item));
  setLoginInfo(*running.back(), queued);
}

// Each pass picks transfers with input_mtx held, then releases it to evict and to drive curl. The
// mutex is held again whenever stop is tested.
void CurlThread::run() {
  downloader_set_transfer_thread(true);
  CURLM* multi = curl_multi_init();
  if (!multi) throw std::runtime_error("Failed to init CURL multi handle");
  running_list running;
  // Running transfers end (as failures) before the multi handle goes.
  struct cleanup {
    CURLM* multi;
    running_list& running;
    // The transfers go first, as they must leave the multi handle and still need to pass the
    // transfer-thread check. An error is thrown only when no other exception is under way.
    ~cleanup() noexcept(false) {
      running.clear();
      CURLMcode rc = curl_multi_cleanup(multi);
      downloader_set_transfer_thread(false);
      if (rc != CURLM_OK && std::uncaught_exceptions() == 0) throw std::system_error(curl_multi_error(rc));
    }
  } guard{multi, running};

  std::unique_lock in(input_mtx);
  while (!stop) {
    std::int64_t active, idle_max;
    {
      std::lock_guard lim(limits_mtx);
      active = max_active;
      idle_max = max_idle;
    }
    running_list aside;
    {
      std::unique_lock c(cache_mtx);
      running_list kept;
      // One reference is the transfer's own, so a count of 1 means that nobody else wants the
      // file.
      for (auto& t : running) (t->file->refc >= 2 ? kept : aside).push_back(std::move(t));
      running = std::move(kept);
      while (!requests.empty() && static_cast<std::int64_t>(running.size()) < active) {
        std::string url = std::move(requests.front());
        requests.pop_front();
        const std::string key = key_of(url);
        auto it = cache.find(key);
        // The caller has let go of the file since queueing it.
        if (it == cache.end() || it->second->refc <= 0) continue;
        CacheFile& entry = *it->second;
        // An entry already running or complete needs no second transfer, so repeated requests for
        // one URL fall away here.
        if (entry.state == CacheFile::waiting || entry.state == CacheFile::failed)
          start_transfer(multi, key, entry, url, running);
      }
      if (!running.empty()) {
        // Destroying a transfer locks cache_mtx, so it must be released before aside is cleared.
        c.unlock();
        aside.clear();  // cancelled: nobody wants them and others need the thread
      } else {
        // With no wanted work the set-aside transfers carry on, joined by prefetches up to
        // idle_max, the latest queued first.
        running = std::move(aside);
        while (!idle_requests.empty() && static_cast<std::int64_t>(running.size()) < idle_max) {
          std::string url = std::move(idle_requests.back());
          idle_requests.pop_back();
          const std::string key = key_of(url);
          auto it = cache.find(key);
          if (it == cache.end()) continue;
          CacheFile& entry = *it->second;
          if (entry.state == CacheFile::waiting || entry.state == CacheFile::failed) {
            print("Start pre-downloading ", key);
            start_transfer(multi, key, entry, url, running);
          }
        }
      }
    }
    in.unlock();
    tryMakeSpace();
    if (running.empty()) {
      in.lock();
      // Pre-downloads that cannot start do not keep the loop awake.
      while (requests.empty() && (idle_requests.empty() || idle_max <= 0)) {
        if (stop) break;
        input_cv.wait(in);
      }
      // The lock is still held, as the loop condition needs.
      continue;
    }
    std::size_t n = static_cast<std::size_t>(multi_perform(multi));
    // An unchanged count means that nothing has ended. When multi_wait finds nothing ready, the
    // inner loop stops and the next pass looks at the queues again.
    while (n == running.size()) {
      if (!multi_wait(multi)) break;
      n = static_cast<std::size_t>(multi_perform(multi));
    }
    if (n < running.size()) multi_handle_finished(multi, running);
    in.lock();
  }
  in.unlock();
}

int CurlThread::multi_perform(void* multi) {
  int still = 0;
  if (CURLMcode rc = curl_multi_perform(static_cast<CURLM*>(multi), &still); rc != CURLM_OK)
    throw std::system_error(curl_multi_error(rc));
  return still;
}

bool CurlThread::multi_wait(void* multi) {
  long timeout = -1;
  if (CURLMcode rc = curl_multi_timeout(static_cast<CURLM*>(multi), &timeout); rc != CURLM_OK)
    throw std::system_error(curl_multi_error(rc));
  // Microseconds are rounded up to milliseconds for curl: a timeout of 5 gives 5000 and then 5,
  // none gives 1000, and 0 does not wait.
  const std::int64_t us = downloader_wait_us(timeout);
  int ready = 0;
  // curl_multi_wait returns at once when curl has no descriptor.
  if (CURLMcode rc = curl_multi_wait(static_cast<CURLM*>(multi), nullptr, 0, static_cast<int>((us + 999) / 1000), &ready);
      rc != CURLM_OK)
    throw std::system_error(curl_multi_error(rc));
  return ready > 0;
}

}  // namespace tulk
