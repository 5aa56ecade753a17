/*
 * Checks likely, a result that holds a value, an error code or an exception, and error_mix, which
 * carries just the error. The tests build each case directly and read it back: value() throws on
 * an error, get() stops the process, and error() works in all cases. An exception is told apart
 * from a plain code by a marker category in the code that error() returns. error_part() moves a
 * failure between results of different value types.
 */
#include "corelib/likely.hh"

#include "testutil/debug-lines.hh"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(Likely, HoldsValueErrorOrException) {
  tulk::likely<std::string> val(std::string("abc"));
  tulk::likely<std::string> code(std::error_code(EINVAL, std::generic_category()));
  tulk::likely<std::string> exc(std::make_exception_ptr(std::runtime_error("boom")));

  EXPECT_TRUE(val.has_value());
  EXPECT_EQ(val.value(), "abc");
  EXPECT_EQ(val.get(), "abc");
  EXPECT_FALSE(val.error());

  EXPECT_FALSE(code.has_value());
  EXPECT_FALSE(code.has_exception());
  EXPECT_EQ(code.error(), std::error_code(EINVAL, std::generic_category()));
  try {
    code.value();
    FAIL() << "value() of an error code must throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EINVAL, std::generic_category()));
  }

  EXPECT_FALSE(exc.has_value());
  EXPECT_TRUE(exc.has_exception());
  // Categories are compared by address, since the marker has neither a name nor messages to
  // recognise it by.
  EXPECT_EQ(&exc.error().category(), &tulk::likely_PRIV::ecat_eptr);
  try {
    exc.value();
    FAIL() << "value() of an exception must rethrow it";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(Likely, BoostErrorsBecomeStandardCodes) {
  tulk::likely<int> r{boost::system::error_code(boost::asio::error::connection_refused)};
  ASSERT_FALSE(r.has_value());
  // The Boost code must arrive in a standard category, or the comparison with std::errc below
  // would fail even with the same number.
  EXPECT_EQ(r.error().value(), ECONNREFUSED);
  EXPECT_TRUE(r.error() == std::errc::connection_refused);
}

TEST(Likely, MarkerCategoryIsBlank) {
  // The name is null rather than empty, so code that prints a category name must not pass this one
  // on as a C string.
  EXPECT_EQ(tulk::likely_PRIV::ecat_eptr.name(), nullptr);
  EXPECT_EQ(tulk::likely_PRIV::ecat_eptr.message(7), "");
}

TEST(Likely, MovesAndCopiesKeepTheCase) {
  auto owned = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owned;
  {
    tulk::likely<std::shared_ptr<int>> a(std::move(owned));
    // The move empties a, so the count stays 1; copying into c makes it 2. Assigning an error to c
    // must release its value, leaving b as the only owner until the block ends.
    tulk::likely<std::shared_ptr<int>> b(std::move(a));
    tulk::likely<std::shared_ptr<int>> c(b);
    EXPECT_EQ(*c.get(), 5);
    c = tulk::likely<std::shared_ptr<int>>(std::error_code(EIO, std::generic_category()));
    EXPECT_FALSE(c.has_value());
    EXPECT_EQ(watch.use_count(), 1);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Likely, ErrorPartCarriesTheErrorOn) {
  tulk::likely<int> code(std::error_code(EPIPE, std::generic_category()));
  // The value type changes from int to std::string on the way; only the error is taken over.
  tulk::likely<std::string> passed_code(code.error_part());
  EXPECT_EQ(passed_code.error(), std::error_code(EPIPE, std::generic_category()));

  tulk::likely<int> exc(std::make_exception_ptr(std::logic_error("inner")));
  tulk::likely<std::string> passed_exc(std::move(exc).error_part());
  ASSERT_TRUE(passed_exc.has_exception());
  EXPECT_THROW(passed_exc.value(), std::logic_error);
}

TEST(ErrorMix, DefaultMeansNoError) {
  tulk::error_mix none;
  EXPECT_FALSE(none.failed());
  EXPECT_EQ(none.code(), std::error_code());
  EXPECT_EQ(none.exception(), nullptr);
  tulk::error_mix code(std::error_code(EIO, std::generic_category()));
  EXPECT_TRUE(code.failed());
  // raise() turns a stored code into std::system_error, the type value() throws for a code.
  EXPECT_THROW(code.raise(), std::system_error);
}

TEST(LikelyDeathTest, GetOnAnErrorStops) {
  tulk::likely<int> r(std::error_code(EIO, std::generic_category()));
  // The statement runs in a child process, and its stderr must contain the text of the failed
  // check. Unlike value(), get() gives no exception to catch.
  EXPECT_DEATH(r.get(), "_ecat==nullptr");
}

TEST(LikelySelfCheck, PrintsTheDocumentedOutcomes) {
  // The self-check reports through debug lines.
  ASSERT_TRUE(tulk_test::debug_lines_on);
  std::vector<std::string> got = tulk_test::capture_debug([] { EXPECT_EQ(tulk_test::chk_likely(), 0); });
  const std::string einval = std::generic_category().message(EINVAL);
  // Inputs -1, 0 and 1 end as an exception, an EINVAL code and a value, each tried with f and then
  // g. The error text comes from the system, so it is not spelled out here.
  std::vector<std::string> want = {
      "try f: -1", "   exception: negative", "try g: -1", "   exception: negative",
      "try f: 0",  "   err: " + einval,      "try g: 0",  "   err: " + einval,
      "try f: 1",  "   val: 1",              "try g: 1",  "   val: 1",
  };
  EXPECT_EQ(got, want);
}

}  // namespace
