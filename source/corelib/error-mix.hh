// The error half of an asynchronous result, and the marker category that
// tells a captured exception from an error code.
//
// An error is either an error code (a category and an int) or a captured
// exception. Both are kept as a category pointer plus a union of int and
// std::exception_ptr; the category pointer equals &likely_PRIV::ecat_eptr
// exactly when the union holds the exception_ptr. tulk::likely<T> (likely.hh)
// uses the same rule and adds the value case.
//
// error_mix carries such an error from one result into another promise
// without rethrowing it. It is a value type; distinct objects may be used on
// distinct threads.
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace tulk {

namespace likely_PRIV {

// A category whose identity, not its contents, means "the error is a
// captured exception". name() is null and message() is empty.
class dumb_cat : public std::error_category {
 public:
  constexpr dumb_cat() noexcept = default;
  const char* name() const noexcept override;
  std::string message(int) const override;
};

// The one marker object of the process, defined in the core library.
extern const dumb_cat ecat_eptr;

}  // namespace likely_PRIV

class error_mix {
 public:
  // No error: the system category with value 0.
  error_mix() noexcept : _ecat(&std::system_category()), _err(0) {}
  error_mix(const std::error_code& ec) noexcept : _ecat(&ec.category()), _err(ec.value()) {}  // NOLINT
  error_mix(const boost::system::error_code& ec) noexcept  // NOLINT
      : error_mix(static_cast<std::error_code>(ec)) {}
  error_mix(std::exception_ptr e) noexcept  // NOLINT
      : _ecat(&likely_PRIV::ecat_eptr), _eptr(std::move(e)) {}

  error_mix(const error_mix& o) noexcept : _ecat(o._ecat) { copy_union(o); }
  error_mix(error_mix&& o) noexcept : _ecat(o._ecat) { move_union(std::move(o)); }
  error_mix& operator=(const error_mix& o) noexcept {
    if (this != &o) {
      destroy();
      _ecat = o._ecat;
      copy_union(o);
    }
    return *this;
  }
  error_mix& operator=(error_mix&& o) noexcept {
    if (this != &o) {
      destroy();
      _ecat = o._ecat;
      move_union(std::move(o));
    }
    return *this;
  }
  ~error_mix() { destroy(); }

  bool is_exception() const noexcept { return _ecat == &likely_PRIV::ecat_eptr; }
  // True for an exception and for a non-zero error code.
  bool failed() const noexcept { return is_exception() || _err != 0; }
  // The error code; for a captured exception, value 0 in the marker category.
  std::error_code code() const noexcept {
    return is_exception() ? std::error_code(0, *_ecat) : std::error_code(_err, *_ecat);
  }
  // The captured exception; null unless is_exception().
  std::exception_ptr exception() const noexcept { return is_exception() ? _eptr : nullptr; }

  const std::error_category* category() const noexcept { return _ecat; }
  int value() const noexcept { return is_exception() ? 0 : _err; }

  // Throws the error: the captured exception itself, or std::system_error of
  // the code (also for a zero code).
  [[noreturn]] void raise() const {
    if (is_exception()) std::rethrow_exception(_eptr);
    throw std::system_error(_err, *_ecat);
  }

 private:
  void destroy() noexcept {
    if (is_exception()) std::destroy_at(&_eptr);
  }
  void copy_union(const error_mix& o) noexcept {
    if (o.is_exception())
      std::construct_at(&_eptr, o._eptr);
    else
      _err = o._err;
  }
  void move_union(error_mix&& o) noexcept {
    if (o.is_exception())
      std::construct_at(&_eptr, std::move(o._eptr));
    else
      _err = o._err;
  }

  const std::error_category* _ecat;
  union {
    int _err;
    std::exception_ptr _eptr;
  };
};

}  // namespace tulk
