// The URL wrapper, curl's error categories and the small pure pieces of the
// transfer thread (prefetch references, wait times).
#include "corelib/detail/downloader-cache.hh"
#include "corelib/downloader-url.hh"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(CurlUrl, PartsAndForms) {
  tulk::curl_url plain("https://host.example/a/b");
  EXPECT_TRUE(plain.get_field(CURLUPART_USER).empty());
  EXPECT_EQ(plain.get_field(CURLUPART_USER).string(), "");
  EXPECT_TRUE(plain.get_field(CURLUPART_PASSWORD).empty());
  EXPECT_TRUE(plain.get_field(CURLUPART_QUERY).empty());
  EXPECT_TRUE(plain.get_field(CURLUPART_FRAGMENT).empty());

  tulk::curl_url creds("https://ann:s%40cret@host.example:8443/a/b?x=1#f");
  EXPECT_EQ(creds.get_field(CURLUPART_USER).string(), "ann");
  EXPECT_EQ(creds.get_field(CURLUPART_PASSWORD).string(), "s%40cret");
  EXPECT_EQ(creds.get_field(CURLUPART_PASSWORD, CURLU_URLDECODE).string(), "s@cret");
  tulk::curl_url copy = creds.dup();
  EXPECT_EQ(creds.cannolize().whole(), "https://host.example:8443/a/b?x=1#f");
  EXPECT_EQ(creds.no_path().whole(), "https://host.example:8443/");
  EXPECT_EQ(copy.get_field(CURLUPART_USER).string(), "ann");  // the copy is its own
  EXPECT_EQ(tulk::curl_url("https://h/a/b?x=1#f").no_path().whole(), "https://h/");
}

TEST(CurlUrl, NotAUrlThrows) {
  for (const char* text : {"not a url", "", "://x", "https://exa mple.com/"}) {
    try {
      tulk::curl_url u(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "curl_url_set err") << text;
    }
  }
  tulk::curl_url u("https://h/");
  EXPECT_THROW(u.get_field(CURLUPART_PORT), std::runtime_error);  // absent port is an error
}

struct category_case {
  bool multi;
  int code;
  std::error_condition cond;
  bool own = false;  // stays in its own category
};

TEST(CurlCategories, Conditions) {
  const category_case cases[] = {
      {false, 0, std::error_condition(0, std::generic_category())},
      {false, 1, std::errc::protocol_not_supported},
      {false, 4, std::errc::operation_not_supported},
      {false, 27, std::errc::not_enough_memory},
      {false, 28, std::errc::timed_out},
      {false, 67, std::errc::permission_denied},
      {false, 81, std::errc::resource_unavailable_try_again},
      {false, 6, {}, true},
      {false, 60, {}, true},
      {true, 0, std::error_condition(0, std::generic_category())},
      {true, 3, std::errc::not_enough_memory},
      {true, 1, {}, true},
  };
  for (auto& c : cases) {
    std::error_code ec = c.multi ? tulk::curl_multi_error(c.code) : tulk::curl_easy_error(c.code);
    EXPECT_STREQ(ec.category().name(), c.multi ? "curl_multi" : "curl_easy");
    if (!c.own) {
      EXPECT_EQ(ec, c.cond) << c.code;
    } else {
      EXPECT_EQ(ec.default_error_condition().category(), ec.category()) << c.code;
      EXPECT_EQ(ec.default_error_condition().value(), c.code);
    }
  }
  EXPECT_EQ(tulk::curl_easy_error(6).message(), "Couldn't resolve host name");
  EXPECT_EQ(tulk::curl_easy_error(28), std::errc::timed_out);
  EXPECT_EQ(tulk::curl_multi_error(3), std::errc::not_enough_memory);
  EXPECT_EQ(tulk::curl_easy_error(9999).message(), "Unknown error");
  EXPECT_EQ(tulk::curl_multi_error(9999).message(), "Unknown error");
  std::system_error err(tulk::curl_easy_error(7));
  EXPECT_EQ(err.code().value(), 7);
}

TEST(PrefetchRef, Table) {
  struct {
    const char *p1, *p2, *ref;
  } cases[] = {
      {"/api/data/p/a/x.webm", "/api/data/p/a/y.webm", "y.webm"},
      {"/api/data/p/a/x.webm", "/api/data/p/b/z.webm", "../b/z.webm"},
      {"/api/data/p/a/x.webm", "/other/f", "/other/f"},
      {"/api/data/p/a/b/c/x.webm", "/api/data/p/q.webm", "../../../q.webm"},
      {"/x", "/y", "/y"},
      {"/a/x", "/a/x", "x"},
  };
  for (auto& c : cases) EXPECT_EQ(tulk::downloader_relative_ref(c.p1, c.p2), c.ref) << c.p1 << " " << c.p2;
}

TEST(TransferWait, CurlTimeouts) {
  struct {
    long ms;
    std::int64_t us;
  } cases[] = {{-1, 1000000}, {0, 0}, {500, 500000}, {1000, 1000000}, {1500, 1000000}, {5000, 1000000}};
  for (auto& c : cases) EXPECT_EQ(tulk::downloader_wait_us(c.ms), c.us) << c.ms;
}

}  // namespace
