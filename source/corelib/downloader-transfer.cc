// One transfer on a curl easy handle: options, received bytes, the end of a
// transfer judged by curl's result and the HTTP status, and refused logins.
#include "corelib/detail/downloader-cache.hh"
#include "corelib/invariant.hh"
#include "corelib/print.hh"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <stdexcept>

namespace tulk {

namespace {

// Returning less than n makes curl abort the transfer with a write error. That happens when memory
// runs out and also when the file exceeds the size limit.
std::size_t writefn(char* data, std::size_t size, std::size_t count, void* user) {
  auto* item = static_cast<DownloadItem*>(user);
  const std::size_t n = size * count;
  const std::size_t took = item->write(data, n);
  if (took < n) print("Failed to alloc more memory.");
  return took;
}

// curl_easy_setopt is variadic and converts nothing, so the value must already have the type curl
// expects, such as 10L and not 10.
template <class V>
void checked(CURL* easy, CURLoption opt, V value) {
  if (CURLcode rc = curl_easy_setopt(easy, opt, value); rc != CURLE_OK) throw std::system_error(curl_easy_error(rc));
}

std::string server_root(const std::string& url) { return curl_url(url.c_str()).cannolize().no_path().whole(); }

}  // namespace

// The URL passed in is the cache key, without a login; credentials are set separately once the
// item is in the running list.
DownloadItem::DownloadItem(CURLM* m, const std::string& u, CacheFile& f) : multi(m), url(u), file(&f) {
  TULK_INVARIANT(downloader_on_transfer_thread());
  easy = curl_easy_init();
  if (!easy) throw std::runtime_error("Failed to call init CURL easy handle");
  try {
    setOptions();
    if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) throw std::system_error(curl_multi_error(rc));
  } catch (...) {
    // The destructor does not run when a constructor throws, so the handle is released here.
    curl_easy_cleanup(easy);
    easy = nullptr;
    file = nullptr;
    throw;
  }
}

DownloadItem::~DownloadItem() {
  // A destructor may run during unwinding and must not throw. multi_handle_finished calls
  // destroy() itself, so that errors there are not swallowed.
  try {
    destroy();
  } catch (...) {
  }
}

// Also runs after curl_easy_reset, so every option except the login belongs here; one set
// elsewhere would be lost on a retry.
void DownloadItem::setOptions() {
  TULK_INVARIANT(downloader_on_transfer_thread());
  checked(easy, CURLOPT_URL, url.c_str());
  checked(easy, CURLOPT_WRITEFUNCTION, &writefn);
  checked(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
  // Together with the next line: a transfer slower than 10 bytes per second for 120 seconds is
  // given up.
  checked(easy, CURLOPT_LOW_SPEED_LIMIT, 10L);
  checked(easy, CURLOPT_LOW_SPEED_TIME, 120L);
  // HTTPS (file:// where the program allowed it), verified, TLS 1.2 at least; redirects are not followed.
  checked(easy, CURLOPT_PROTOCOLS_STR, downloader::file_urls_allowed() ? "https,file" : "https");
  checked(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  checked(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Keeps curl from using signals, which do not suit a program with several threads.
  checked(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) checked(easy, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) checked(easy, CURLOPT_CAPATH, d);
  // curl keeps the pointer and does not copy the list, so the headers must live until the easy
  // handle is gone; destroy() frees them after it.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, file->headers);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
}

void DownloadItem::setLoginInfo(const std::string& user, const std::string& password, int gen) {
  TULK_INVARIANT(downloader_on_transfer_thread());
  checked(easy, CURLOPT_USERNAME, user.c_str());
  checked(easy, CURLOPT_PASSWORD, password.c_str());
  // Remembered so that a refusal can be told apart from one of an older login.
  login_gen = gen;
}

// A handle has to leave the multi handle before it is reset, and adding it again starts the
// transfer anew. The reset also wipes the credentials, so callers set the login afterwards.
void DownloadItem::resetOptions() {
  TULK_INVARIANT(downloader_on_transfer_thread());
  if (CURLMcode rc = curl_multi_remove_handle(multi, easy); rc != CURLM_OK) throw std::system_error(curl_multi_error(rc));
  curl_easy_reset(easy);
  setOptions();
  if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) throw std::system_error(curl_multi_error(rc));
}

std::size_t DownloadItem::write(const char* data, std::size_t n) {
  // With a limit of 100 and 90 received, a block of 20 is refused since only 10 remain. The min
  // keeps the unsigned subtraction from wrapping.
  if (n > downloader_file_limit() - std::min<std::uint64_t>(received, downloader_file_limit())) {
    print("file larger than the limit: ", url);
    return 0;
  }
  received += n;
  std::size_t done = 0;
  try {
    while (done < n) {
      // The mapped tail may be shorter than the block, so the copy goes piece by piece. If memory
      // runs out, done stays below n and curl is told.
      auto span = file->buffer->map_tail();
      const std::size_t k = std::min(span.size(), n - done);
      std::memcpy(span.data(), data + done, k);
      file->buffer->add_tail(k);
      done += k;
    }
  } catch (const std::bad_alloc&) {
  }
  return done;
}

// Releases the curl handle, then settles the cache entry and tells its waiters. Both pointers are
// cleared on the way, so a second call does nothing. It locks cache_mtx, so the caller must not
// hold it.
void DownloadItem::destroy() {
  if (easy) {
    TULK_INVARIANT(downloader_on_transfer_thread());
    CURLMcode rc = curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
    if (rc != CURLM_OK) {
      file = nullptr;  // not settled: the thread ends and fails every entry
      throw std::system_error(curl_multi_error(rc));
    }
  }
  if (!file) return;
  CurlThread& owner = file->owner;
  std::lock_guard lk(owner.cache_mtx);
  CacheFile& entry = *file;
  entry.refc -= 1;
  if (succeeded) {
    entry.state = CacheFile::complete;
    entry.content = mem_file(std::move(*entry.buffer));
    entry.buffer.reset();
  } else {
    entry.state = CacheFile::failed;
    entry.buffer.emplace(false);  // no partial body survives
  }
  // Detached from the entry, so a later attempt starts with an empty list of hints.
  curl_slist* headers = std::exchange(entry.headers, nullptr);
  // State and content are final before anyone is notified.
  entry.notify_finish(succeeded ? std::error_code(0, std::system_category())
                                : std::make_error_code(std::io_errc::stream));
  owner.cache_size += static_cast<std::int64_t>(entry.content.length());
  file = nullptr;
  curl_slist_free_all(headers);
}

// The first URL queued for a server decides its login; a different login in a later URL does not
// replace it.
void CurlThread::setLoginInfo(DownloadItem& item, const std::string& queued_url) {
  curl_url queued(queued_url.c_str());
  // Works on a copy, since cannolize() would strip the user and password that are read from queued
  // below.
  const std::string root = queued.dup().cannolize().no_path().whole();
  std::lock_guard lk(login_mtx);
  auto it = logins.find(root);
  if (it == logins.end()) {
    // Decoded, so that a password holding '@' or ':' can be given at all.
    LoginInfo info{queued.get_field(CURLUPART_USER, CURLU_URLDECODE).string(),
                   queued.get_field(CURLUPART_PASSWORD, CURLU_URLDECODE).string(), 0};
    it = logins.emplace(root, std::move(info)).first;
  }
  item.setLoginInfo(it->second.user, it->second.password, it->second.gen);
}

void CurlThread::updateLogin(std::string user, std::string password, bool) {
  std::lock_guard lk(login_mtx);
  // The 1 is a step added to the server's generation when this login is taken up. No server is
  // named, so the next one to refuse gets it.
  new_logins.push_back({std::move(user), std::move(password), 1});
}

// Returns true when the transfer was restarted with another login, and false when it has to fail.
bool CurlThread::handle_login_denied(std::size_t k, running_list& running) {
  DownloadItem& item = *running[k];
  const std::string root = server_root(item.url);
  std::lock_guard lk(login_mtx);
  auto it = logins.find(root);
  if (it == logins.end()) throw std::runtime_error("Assertion failed");
  LoginInfo& info = it->second;
  // Two transfers start with generation 0; the first is refused and takes a new login, making it
  // 1. The second, refused with 0, lands here and retries with that login without using up
  // another.
  if (info.gen != item.login_gen) {
    item.resetOptions();
    item.setLoginInfo(info.user, info.password, info.gen);
    // Drops the body of the refusal, so that the retry fills an empty buffer.
    item.file->buffer.emplace(false);
    print("Reset password: ", root);
    return true;
  }
  if (new_logins.empty()) {
    // Nobody is asked and nothing waits: the file fails now.
    print(1, "emit request login");
    return false;
  }
  // The oldest waiting login is used and the others are discarded.
  info.user = new_logins.front().user;
  info.password = new_logins.front().password;
  info.gen += new_logins.front().gen;
  new_logins.clear();
  item.resetOptions();
  item.setLoginInfo(info.user, info.password, info.gen);
  item.file->buffer.emplace(false);
  print("Set new password: ", root);
  return true;
}

void CurlThread::multi_handle_finished(void* m, running_list& running) {
  CURLM* multi = static_cast<CURLM*>(m);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Copied out at once, because the message is no longer valid after its handle leaves the multi
    // handle.
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    auto pos = std::find_if(running.begin(), running.end(), [&](auto& t) { return t->easy == easy; });
    if (pos == running.end()) throw std::runtime_error("Unexpected missing item");
    const std::size_t k = static_cast<std::size_t>(pos - running.begin());
    DownloadItem& item = **pos;
    print("msg.data.result: ", static_cast<int>(result));
    long status = 0;
    if (result == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
      throw std::runtime_error("unknown response code");
    bool ok = false;
    if (result == CURLE_LOGIN_DENIED || (result == CURLE_OK && status == 401)) {
      // A restarted transfer stays in the running list; otherwise ok remains false and the file
      // fails below.
      if (handle_login_denied(k, running)) continue;
    } else if (result != CURLE_OK) {
      print("Error downloading: ", item.url, ": ", curl_easy_strerror(result), " err: ", item.errbuf);
    } else if (status == 200 || (status == 0 && item.url.starts_with("file://"))) {
      ok = true;
    } else if (status >= 400 && status <= 499) {
      print("unhandled http error: ", status);
    } else if (status >= 500 && status <= 599) {
      print("Error downloading: ", item.url, ": http ", status);
    } else {
      print("unhandled http status: ", status);
    }
    item.succeeded = ok;
    // Taken off the list before destroy(), so that a throw there leaves only live transfers in
    // running.
    std::unique_ptr<DownloadItem> done = std::move(*pos);
    running.erase(pos);
    done->destroy();
  }
}

}  // namespace tulk
