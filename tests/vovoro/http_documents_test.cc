// Content types by extension, error pages and JSON strings of the web side.
#include <gtest/gtest.h>

#include "vovoro/http-api.hh"
#include "vovoro/http-documents.hh"
#include "vovoro/http-pages.hh"

namespace {

using namespace tulk::http_PRIV;

// The last extension decides, whatever its case: /a.gz.html is text/html, while /a.tar.gz gets
// application/octet-stream, the answer for an unknown, empty or missing extension. The whole
// extension must match, so /a.woff2 does not pass as woff.
TEST(HttpDocuments, ContentTypes) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a.htm", "text/html"},        {"/a.HTML", "text/html"},          {"/a.css", "text/css"},
      {"/a.js", "application/javascript"}, {"/a.json", "application/json"}, {"/a.xml", "application/xml"},
      {"/a.txt", "text/plain"},       {"/a.pdf", "application/pdf"},    {"/a.woff", "application/font-woff"},
      {"/a.PNG", "image/png"},        {"/a.jpg", "image/jpeg"},         {"/a.JPEG", "image/jpeg"},
      {"/a.gif", "image/gif"},        {"/a.svg", "image/svg+xml"},      {"/a.svgz", "image/svg+xml"},
      {"/a.mp4", "video/mp4"},        {"/a.woff2", "application/octet-stream"},
      {"/a.ico", "application/octet-stream"}, {"/noext", "application/octet-stream"},
      {"/v.1/plain", "application/octet-stream"}, {"/a.", "application/octet-stream"},
      {"/a.tar.gz", "application/octet-stream"}, {"/a.gz.html", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.path), c.type) << c.path;
}

// The sizes fit 167 fixed bytes plus the reason phrase twice: 167 + 2 * 9 = 185 for Not Found, 167
// + 2 * 21 = 209 for Internal Server Error. A change in the length of the fixed markup shifts all
// three.
TEST(HttpPages, ErrorPageLengths) {
  EXPECT_EQ(error_page(400, "Bad Request").size(), 189u);
  EXPECT_EQ(error_page(404, "Not Found").size(), 185u);
  EXPECT_EQ(error_page(500, "Internal Server Error").size(), 209u);
}

TEST(HttpPages, RootLocationByTier) {
  const struct {
    std::uint32_t tier;
    const char* location;
  } cases[] = {{0, "/admin.html"}, {1, "/admin.html"}, {2, "/index.html"}, {3, "/index.html"},
               {4, "/locked.html"}, {10, "/locked.html"}, {99, "/locked.html"}, {0xffffffff, "/locked.html"}};
  for (const auto& c : cases) EXPECT_EQ(root_location(&c.tier), c.location) << c.tier;
  // A null pointer means there is no tier at all, unlike tier 0, which leads to the admin page.
  EXPECT_EQ(root_location(nullptr), "/login.html");
}

TEST(HttpApi, JsonStrings) {
  EXPECT_EQ(json_string("Ann Lee"), "\"Ann Lee\"");
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length 4 keeps the final zero byte in the view; built from the pointer alone, it
  // would end before that byte.
  EXPECT_EQ(json_string(std::string_view("\n\x01\x1f\0", 4)), "\"\\u000a\\u0001\\u001f\\u0000\"");
  EXPECT_EQ(json_string("\x7f\xc3\xa9"), "\"\x7f\xc3\xa9\"");
}

}  // namespace
