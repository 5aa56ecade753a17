/*
 * Wraps curl's URL handles and strings in objects that free them, and gives curl's error codes
 * categories for std::error_code. A URL is parsed on construction, edited in place by calls that
 * can be chained, and read back part by part. Failures to parse, edit or read throw.
 */
#include "corelib/downloader-url.hh"

#include <new>
#include <stdexcept>
#include <string>

namespace tulk {

curl_str::~curl_str() {
  if (_text) curl_free(_text);
}

// A view need not end in a zero byte, so it is copied; the copy lives until the other constructor
// is done.
curl_url::curl_url(std::string_view url) : curl_url(std::string(url).c_str()) {}

curl_url::curl_url(const char* url) : _h(::curl_url()) {
  if (!_h) throw std::bad_alloc();
  if (curl_url_set(_h, CURLUPART_URL, url, 0) != CURLUE_OK) {
    // The destructor will not run after this throw, so the handle is freed here.
    curl_url_cleanup(_h);
    _h = nullptr;
    throw std::runtime_error("curl_url_set err");
  }
}

curl_url::~curl_url() {
  if (_h) curl_url_cleanup(_h);
}

// The copy has its own handle, so editing it leaves this URL unchanged.
curl_url curl_url::dup() const {
  CURLU* h = curl_url_dup(_h);
  if (!h) throw std::bad_alloc();
  return curl_url(h);
}

// A null value removes the part.
void curl_url::set_field(CURLUPart part, const char* value) {
  if (curl_url_set(_h, part, value, 0) != CURLUE_OK) throw std::runtime_error("curl_url_set err");
}

curl_str curl_url::get_field(CURLUPart part, unsigned flags) const {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(_h, part, &text, flags);
  if (rc == CURLUE_OK) return curl_str(text);
  // A missing user, password, query or fragment is normal and reads as empty; any other failure
  // throws.
  if ((rc == CURLUE_NO_USER && part == CURLUPART_USER) || (rc == CURLUE_NO_PASSWORD && part == CURLUPART_PASSWORD) ||
      (rc == CURLUE_NO_QUERY && part == CURLUPART_QUERY) || (rc == CURLUE_NO_FRAGMENT && part == CURLUPART_FRAGMENT))
    return {};
  throw std::runtime_error("curl_url_get err");
}

curl_url& curl_url::cannolize() {
  set_field(CURLUPART_USER, nullptr);
  set_field(CURLUPART_PASSWORD, nullptr);
  return *this;
}

curl_url& curl_url::no_path() {
  set_field(CURLUPART_PATH, "/");
  set_field(CURLUPART_QUERY, nullptr);
  set_field(CURLUPART_FRAGMENT, nullptr);
  return *this;
}

// Error categories are compared by address, so one shared instance of each is needed.
const curl_easy_category curl_category_instances::easy{};
const curl_multi_category curl_category_instances::multi{};

const char* curl_easy_category::name() const noexcept { return "curl_easy"; }

// Mapped codes compare equal to the std::errc value; the others keep their number in this
// category.
std::error_condition curl_easy_category::default_error_condition(int code) const noexcept {
  switch (code) {
    case CURLE_OK: return {0, std::generic_category()};
    case CURLE_UNSUPPORTED_PROTOCOL: return std::errc::protocol_not_supported;
    case CURLE_NOT_BUILT_IN: return std::errc::operation_not_supported;
    case CURLE_OUT_OF_MEMORY: return std::errc::not_enough_memory;
    case CURLE_OPERATION_TIMEDOUT: return std::errc::timed_out;
    case CURLE_LOGIN_DENIED: return std::errc::permission_denied;
    case CURLE_AGAIN: return std::errc::resource_unavailable_try_again;
    default: return {code, *this};
  }
}

std::string curl_easy_category::message(int code) const {
  const char* text = curl_easy_strerror(static_cast<CURLcode>(code));
  return text ? text : "Unknown error";
}

const char* curl_multi_category::name() const noexcept { return "curl_multi"; }

std::error_condition curl_multi_category::default_error_condition(int code) const noexcept {
  if (code == CURLM_OK) return {0, std::generic_category()};
  if (code == CURLM_OUT_OF_MEMORY) return std::errc::not_enough_memory;
  return {code, *this};
}

std::string curl_multi_category::message(int code) const {
  const char* text = curl_multi_strerror(static_cast<CURLMcode>(code));
  return text ? text : "Unknown error";
}

}  // namespace tulk
