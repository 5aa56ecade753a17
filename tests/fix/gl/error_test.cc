// The "opengl" error category and check_error's debug lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "fix/gl-error.hh"
#include "testutil/debug-lines.hh"

namespace {

using lines = std::vector<std::string>;

// Checks how GL error codes turn into messages and portable error conditions, then what
// check_error prints for a code. The category tests read one shared category object, and the last
// test captures the debug lines around a call for each row. Code 0 means success in all of them:
// it tests false as an error_code and prints nothing.
TEST(GlErrorCategory, NamesAndMessages) {
  const auto& cat = tulk::gl::error_category();
  EXPECT_STREQ(cat.name(), "opengl");
  EXPECT_EQ(&cat, &tulk::gl::error_category());
  struct row {
    int code;
    const char* message;
  };
  // 1283, 1284 and 1286 sit between or just after the named codes and get the fallback text, as
  // does the negative -1.
  for (auto [code, message] : std::vector<row>{{0, "No error"},
                                               {1280, "GL_INVALID_ENUM"},
                                               {1281, "GL_INVALID_VALUE"},
                                               {1282, "GL_INVALID_OPERATION"},
                                               {1283, "Unknown error"},
                                               {1284, "Unknown error"},
                                               {1285, "GL_OUT_OF_MEMORY"},
                                               {1286, "Unknown error"},
                                               {-1, "Unknown error"}})
    EXPECT_EQ(cat.message(code), message) << code;
}

TEST(GlErrorCategory, Conditions) {
  const auto& cat = tulk::gl::error_category();
  EXPECT_EQ(cat.default_error_condition(0), std::error_condition(0, std::generic_category()));
  EXPECT_EQ(cat.default_error_condition(1285), std::error_condition(ENOMEM, std::generic_category()));
  // The comparison goes through default_error_condition: 1285 maps to ENOMEM in the generic
  // category, so it equals the errc value. 1282 has no such counterpart and keeps its own number
  // and category.
  EXPECT_EQ(std::error_code(1285, cat), std::errc::not_enough_memory);
  EXPECT_EQ(cat.default_error_condition(1282), std::error_condition(1282, cat));
  EXPECT_FALSE(std::error_code(0, cat));
}

TEST(CheckError, PrintsOnlyErrors) {
  struct row {
    GLenum err;
    const char* what;
    lines printed;
  };
  const std::vector<row> rows{
      {0, "err vao", {}},
      {1283, "err vao", {"err vao: Unknown error"}},
      {1281, "destroy fbo", {"destroy fbo: GL_INVALID_VALUE"}},
      {1285, "buffer data", {"buffer data: GL_OUT_OF_MEMORY"}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tulk_test::capture_debug([&] { tulk::gl::check_error(r.err, r.what); }), r.printed) << r.err;
}

}  // namespace
