// tulk::downloader: fetches image files by HTTPS URL into memory, through
// one process-wide transfer thread and one in-memory cache.
//
//   tulk::downloader dl(io.get_executor(), urls);
//   dl.async_wait([&](const std::error_code& ec, int progress) {
//     for (auto [file, index] = dl.get(); file || index; std::tie(file, index) = dl.get())
//       ... file is null when urls[index] failed ...
//     if (progress != 1001) ... wait again ...
//   });
//
// A file that several downloaders want is transferred once; a complete file
// is served from the cache without a transfer. The cache is keyed by the URL
// without user name and password, keeps complete files while anybody holds
// them, and evicts the least recently requested unreferenced ones while it
// holds more than 1 GiB. At most 2 transfers run at once. The request for the
// first file of a list that is neither cached nor running carries a
// "TulkWillGet" header line per later file of the list on the same server,
// relative to the requested file, so the server can prepare them; at most
// 64 lines a request (servers bound their headers), the next uncached file's
// request names the following ones.
//
// Transfers: HTTPS only (an http:// URL fails without a transfer), unless
// the program called allow_file_urls(): then file:// URLs are read from the
// local disk too (a read file counts as status 200). Peer and
// host verified against SSL_CERT_FILE / SSL_CERT_DIR when set (else the
// system store), TLS 1.2 at least, redirects not followed. Only status 200
// is success; every other status, a transport error or a transfer slower
// than 10 bytes/s for 120 s fails the file. Credentials are per server
// (scheme, host, port): the first URL of a server that starts a transfer
// supplies them from its user:password@ part. A 401 is retried at once when
// the server's credentials changed since the transfer started, or with a
// login queued by update_login(); otherwise the file fails at once.
//
// Results: a wait's callback gets (error, progress). Progress is per mille
// of the list's files finished, kept below 1000 while any is outstanding,
// and 1001 once every file has finished. A failed file finishes with
// std::io_errc::stream. get() then takes the finished files in finishing
// order: {stream over the bytes, index}, a null stream for a failed file,
// and {null, 0} when no finished file is left.
//
// Threads: construct, wait and get on the owner's threads (one at a time per
// downloader); callbacks are always posted to the executor given to the
// constructor, never run inline. The transfer thread lives while an
// execution context that created a downloader lives; the context's shutdown
// stops it (running transfers fail) and joins it, so destroy downloaders
// before, or with, their context. Streams from get() share the cached bytes
// read-only and may outlive everything else.
//
// Errors: a URL the URL API cannot parse throws std::runtime_error
// "curl_url_set err" from the constructor; an executor without target throws
// boost::asio::execution::bad_executor; get() before a wait completed throws
// std::future_error (broken_promise). Debug lines (TULK_DEBUG) name the URL
// without credentials; user names and passwords are never printed.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "corelib/cb-wrapper.hh"
#include "corelib/streambuf.hh"

namespace tulk {

class Streambuf;
class downloader_PRIV;

class downloader {
 public:
  struct WaitOp : cb_wrapper_PRIV::op_base<void(const std::error_code&, int)> {};
  using result = std::pair<std::unique_ptr<Streambuf>, std::uint32_t>;

  // One URL.
  downloader(const boost::asio::any_io_executor& ex, std::string&& url);
  // A list; item i stands for urls[i].
  downloader(const boost::asio::any_io_executor& ex, const std::vector<std::string>& urls);
  ~downloader();
  downloader(downloader&&) noexcept = default;
  downloader& operator=(downloader&&) noexcept = default;

  // At most one wait may be pending. A downloader of an empty list never
  // completes one.
  static void do_wait(downloader_PRIV* state, std::unique_ptr<WaitOp> op);
  template <class F>
  void async_wait(F&& fn) {
    do_wait(_priv.get(), cb_wrapper_PRIV::make<WaitOp>(std::forward<F>(fn)));
  }

  // The oldest finished item not taken yet (see above).
  result get() const { return do_get(); }

  // New credentials for the next refused login.
  static void update_login(std::string&& user, std::string&& password);
  // Lets this process read file:// URLs (any thread, before or after
  // transfers started); for a program whose catalogs live on its own disk.
  static void allow_file_urls() noexcept;
  static bool file_urls_allowed() noexcept;
  // Pre-download when idle (the pre-download limit is 0: only noted).
  static void when_idle(std::string&& url);
  // The cache limit in bytes, for tests and tuning: used by transfer threads
  // started later and by the running one from its next pass.
  static void set_cache_limit(std::int64_t bytes);
  // The most bytes one file may hold: a file that grows past them fails
  // (as a transfer error) without keeping more, so a server or a device
  // without end cannot fill the memory. Default: no limit.
  static void set_file_limit(std::uint64_t bytes) noexcept;

  const std::shared_ptr<downloader_PRIV>& state() const noexcept { return _priv; }

 private:
  result do_get() const;
  std::shared_ptr<downloader_PRIV> _priv;
};

}  // namespace tulk
