/*
 * Defines the category object that marks captured exceptions, and a self-check that prints how
 * likely<std::string> behaves. chk_likely() runs two producers over -1, 0 and 1, which lead to an
 * exception, an error code and a value, and reads one result with has_value() and the other with
 * value().
 */
#include "corelib/likely.hh"

#include "corelib/print.hh"

#include <cerrno>
#include <stdexcept>
#include <string>

namespace tulk::likely_PRIV {

const char* dumb_cat::name() const noexcept { return nullptr; }
std::string dumb_cat::message(int) const { return {}; }

// likely<T> recognises a captured exception by this object's address.
const dumb_cat ecat_eptr;

}  // namespace tulk::likely_PRIV

namespace tulk_test {
namespace {

using tulk::likely;
using tulk::print;

// Fails by throwing out of the call for negative numbers.
likely<std::string> produce_f(int i) {
  if (i > 0) return std::to_string(i);
  if (i == 0) return std::error_code(EINVAL, std::generic_category());
  throw std::logic_error("negative");
}

// Captures its own exception for negative numbers.
likely<std::string> produce_g(int i) {
  if (i > 0) return std::to_string(i);
  if (i == 0) return std::error_code(EINVAL, std::generic_category());
  try {
    throw std::runtime_error("negative");
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

int chk_likely() {
  for (int i = -1; i <= 1; ++i) {
    print("try f: ", i);
    try {
      likely<std::string> r = produce_f(i);
      if (r.has_value())
        print("   val: ", r.get());
      else
        print("   err: ", r.error().message());
    } catch (const std::exception& e) {
      print("   exception: ", e.what());
    }
    print("try g: ", i);
    // For 0 value() throws std::system_error, for -1 the captured std::runtime_error. The
    // system_error handler has to come first, since std::exception is its base.
    try {
      likely<std::string> r = produce_g(i);
      print("   val: ", r.value());
    } catch (const std::system_error& e) {
      print("   err: ", e.code().message());
    } catch (const std::exception& e) {
      print("   exception: ", e.what());
    }
  }
  return 0;
}

}  // namespace tulk_test
