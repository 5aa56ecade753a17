// URLs through libcurl's URL API, and curl's error codes as std::error_code.
//
//   tulk::curl_url u("https://ann:pw@host:8443/api/data/p/a.webm?q=1");
//   std::string key = u.cannolize().get_field(CURLUPART_URL).string();
//   // "https://host:8443/api/data/p/a.webm?q=1"
//   std::string root = u.no_path().get_field(CURLUPART_URL).string();
//   // "https://host:8443/"
//
// Ownership: curl_url owns its URL handle, curl_str a text curl allocated.
// Both are move-only and used by one thread at a time.
//
// Errors: a text that is not a URL, and any other failure of the URL API,
// throw std::runtime_error "curl_url_set err" or "curl_url_get err"; asking
// for an absent user, password, query or fragment is not an error and gives
// an empty text. curl's easy and multi codes are errors of the categories
// named "curl_easy" and "curl_multi"; the codes that have a standard meaning
// compare equal to it (easy 28 to std::errc::timed_out, ...).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace tulk {

class curl_str {
 public:
  curl_str() noexcept = default;
  // Takes a text curl allocated; its length is measured when first needed.
  explicit curl_str(char* text) noexcept : _text(text), _len(text ? npos : 0) {}
  curl_str(curl_str&& o) noexcept : _text(o._text), _len(o._len) {
    o._text = nullptr;
    o._len = 0;
  }
  curl_str& operator=(curl_str&& o) noexcept {
    curl_str(std::move(o)).swap(*this);
    return *this;
  }
  ~curl_str();

  void swap(curl_str& o) noexcept {
    std::swap(_text, o._text);
    std::swap(_len, o._len);
  }
  bool empty() const noexcept { return view().empty(); }
  std::string_view view() const noexcept {
    if (!_text) return {};
    if (_len == npos) _len = std::char_traits<char>::length(_text);
    return {_text, _len};
  }
  std::string string() const { return std::string(view()); }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  char* _text = nullptr;
  mutable std::size_t _len = 0;
};

class curl_url {
 public:
  // The whole URL, with no flags.
  explicit curl_url(std::string_view url);
  explicit curl_url(const char* url);
  curl_url(curl_url&& o) noexcept : _h(o._h) { o._h = nullptr; }
  curl_url& operator=(curl_url&& o) noexcept {
    std::swap(_h, o._h);
    return *this;
  }
  curl_url(const curl_url&) = delete;
  curl_url& operator=(const curl_url&) = delete;
  ~curl_url();

  curl_url dup() const;
  // Sets one part, or removes it for a null value.
  void set_field(CURLUPart part, const char* value);
  // The part's text as stored (flags 0: not decoded).
  curl_str get_field(CURLUPart part, unsigned flags = 0) const;
  // Removes user and password.
  curl_url& cannolize();
  // Path "/", no query, no fragment: the server root.
  curl_url& no_path();

  std::string whole() const { return get_field(CURLUPART_URL).string(); }

 private:
  explicit curl_url(CURLU* h) noexcept : _h(h) {}
  CURLU* _h = nullptr;
};

class curl_easy_category final : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::error_condition default_error_condition(int code) const noexcept override;
  std::string message(int code) const override;
};

class curl_multi_category final : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::error_condition default_error_condition(int code) const noexcept override;
  std::string message(int code) const override;
};

struct curl_category_instances {
  static const curl_easy_category easy;
  static const curl_multi_category multi;
};

inline std::error_code curl_easy_error(int code) { return {code, curl_category_instances::easy}; }
inline std::error_code curl_multi_error(int code) { return {code, curl_category_instances::multi}; }

}  // namespace tulk
