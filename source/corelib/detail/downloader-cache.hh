// The downloader's shared state: cache entries and references (guarded by
// the transfer thread's recursive cache_mtx), a downloader's private state
// (its own mtx, taken after cache_mtx), the transfer thread object and one
// transfer. Lock order: input_mtx, cache_mtx, login_mtx; cache_mtx before a
// downloader's mtx. Only the transfer thread touches curl handles.
#pragma once

#include "corelib/downloader-url.hh"
#include "corelib/downloader.hh"
#include "corelib/mem-file.hh"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tulk {

class CurlThread;
struct CacheFile;

// One unit of an entry's refc, and the registration of one item.
class CacheFileRef {
 public:
  CacheFileRef() noexcept = default;
  CacheFileRef(CacheFile* f, std::uint32_t s) noexcept : file(f), slot(s) {}
  CacheFileRef(CacheFileRef&& o) noexcept : file(std::exchange(o.file, nullptr)), slot(std::exchange(o.slot, 0)) {}
  CacheFileRef& operator=(CacheFileRef&& o) noexcept {
    if (this != &o) {
      release();
      file = std::exchange(o.file, nullptr);
      slot = std::exchange(o.slot, 0);
    }
    return *this;
  }
  ~CacheFileRef() { release(); }
  void release() noexcept;

  CacheFile* file = nullptr;
  std::uint32_t slot = 0;  // 1-based; 0 without registration
};

struct CacheFile {
  struct Registration {
    std::weak_ptr<downloader_PRIV> dl;
    std::uint32_t index = 0;
  };
  enum : std::int32_t { waiting = 0, running = 1, complete = 2, failed = 3 };

  explicit CacheFile(CurlThread& o) : owner(o) {}
  ~CacheFile() {
    if (headers) curl_slist_free_all(headers);
  }
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  // Tells every live registration; cache_mtx held.
  void notify_finish(const std::error_code& ec);

  CurlThread& owner;
  std::int32_t refc = 0;
  std::int64_t last_use = 0;
  std::int32_t state = waiting;
  std::vector<Registration> downloaders;
  std::optional<mutable_mem_file> buffer;
  mem_file content;
  curl_slist* headers = nullptr;
};

class downloader_PRIV {
 public:
  struct Item {
    CacheFileRef file_ref;
    std::uint32_t next_done = 0;
    std::int32_t progress = 0;
  };

  downloader_PRIV(std::shared_ptr<CurlThread> t, const boost::asio::any_io_executor& ex)
      : thread(std::move(t)), executor(ex) {}
  ~downloader_PRIV();

  // Transfer thread, cache_mtx held.
  void post_finish(const std::error_code& ec, std::uint32_t index);
  // After registration: items whose entries are already complete.
  void check_existing();
  downloader::result do_get();
  void do_wait(std::unique_ptr<downloader::WaitOp> op);

  // Keeps the cache the items refer to alive, also past the context.
  std::shared_ptr<CurlThread> thread;
  boost::asio::any_io_executor executor;
  bool ready = false;
  std::uint32_t done_head = 0;
  std::error_code saved_ec{0, std::system_category()};
  std::vector<Item> items;
  std::unique_ptr<downloader::WaitOp> cur_op;
  std::mutex mtx;
  std::int32_t progress_sum = -1;
  bool saved_pending = false;
  std::uint32_t finished = 0;
  std::unordered_set<std::string_view> hinted;
  // Every list position from here on is in hinted (0: not known), so later
  // items need not look at the list again.
  std::size_t hinted_all_from = 0;

 private:
  void mark_finished(std::uint32_t i);  // mtx held
  int progress() const;                 // mtx held
  void post_call(std::unique_ptr<downloader::WaitOp> op, std::error_code ec, int progress);
};

struct LoginInfo {
  std::string user, password;
  std::int32_t gen = 0;
};

class DownloadItem;

class CurlThread {
 public:
  // Prefetch lines per request: servers bound their header size (a list of
  // 1000 would otherwise make the first request fail with 400).
  static constexpr std::size_t max_hint_lines = 64;

  CurlThread();
  ~CurlThread();
  CurlThread(const CurlThread&) = delete;
  CurlThread& operator=(const CurlThread&) = delete;

  CacheFileRef download(const std::string& url, const std::shared_ptr<downloader_PRIV>& dl, std::uint32_t index,
                        const std::vector<std::string>* list);
  void downloadIfIdle(const std::string& url);
  void updateLogin(std::string user, std::string password, bool abort);
  void start();
  void shutdown();

  // Eviction, once per pass.
  void tryMakeSpace();
  // Gives a new transfer its server's credentials; login_mtx inside.
  void setLoginInfo(DownloadItem& item, const std::string& queued_url);
  void set_limit(std::int64_t bytes);

  std::thread thread;
  std::vector<LoginInfo> new_logins;
  std::unordered_map<std::string, LoginInfo> logins;
  std::mutex login_mtx;
  std::recursive_mutex cache_mtx;
  std::mutex input_mtx;
  std::mutex limits_mtx;
  std::condition_variable input_cv;
  bool stop = false;
  std::deque<std::string> requests;
  std::deque<std::string> idle_requests;
  std::unordered_map<std::string, std::unique_ptr<CacheFile>> cache;
  std::int64_t cache_size = 0;
  std::int64_t cache_limit;
  std::int64_t max_active = 2;
  std::int64_t max_idle = 0;
  // Set once the loop has ended: every later request fails at once.
  bool dead = false;  // cache_mtx

 private:
  using running_list = std::vector<std::unique_ptr<DownloadItem>>;
  void run();
  void start_transfer(void* multi, const std::string& key, CacheFile& entry, const std::string& queued,
                      running_list& running);
  int multi_perform(void* multi);
  bool multi_wait(void* multi);
  void multi_handle_finished(void* multi, running_list& running);
  // Whether transfer k may go on with other credentials.
  bool handle_login_denied(std::size_t k, running_list& running);
  void fail_all_waiting();
};

// One transfer of one entry on the transfer thread.
class DownloadItem {
 public:
  DownloadItem(CURLM* multi, const std::string& url, CacheFile& file);
  ~DownloadItem();
  DownloadItem(const DownloadItem&) = delete;
  DownloadItem& operator=(const DownloadItem&) = delete;

  void setOptions();
  void resetOptions();
  void setLoginInfo(const std::string& user, const std::string& password, int gen);
  std::size_t write(const char* data, std::size_t n);
  // Ends the transfer and settles the entry; nothing the second time.
  void destroy();

  CURLM* multi;
  std::string url;
  CURL* easy = nullptr;
  std::int32_t login_gen = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  CacheFile* file;
  std::uint64_t received = 0;
  bool succeeded = false;
};

// The steady clock in microseconds.
std::int64_t downloader_now_us();
// The reference from path p1 to p2 (both absolute) as a TulkWillGet value.
std::string downloader_relative_ref(std::string_view p1, std::string_view p2);
// The wait for a curl timeout in ms (-1: none), in microseconds.
std::int64_t downloader_wait_us(long timeout_ms);
// Whether the calling thread is the running transfer thread.
bool downloader_on_transfer_thread();
void downloader_set_transfer_thread(bool on);
// The limit new transfer threads start with.
std::int64_t downloader_default_limit();
// The most bytes one file may hold (downloader::set_file_limit).
std::uint64_t downloader_file_limit();

}  // namespace tulk
