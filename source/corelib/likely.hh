// tulk::likely<T>: the outcome of an asynchronous step, a value or an error.
//
// One compact record: a category pointer that is null for a value, and a
// union of the value, an int error value and a std::exception_ptr. A
// category equal to &likely_PRIV::ecat_eptr marks a captured exception (see
// error-mix.hh). Errors of Boost.Asio operations enter as standard error
// codes (Boost categories are converted, values kept).
//
// Reading: has_value() first. value() throws the error (the captured
// exception itself, or std::system_error of value and category); get() is
// for callers that already checked and stops the program on an error.
// A value type: movable, copyable when T is; no internal synchronisation.
#pragma once

#include "corelib/error-mix.hh"
#include "corelib/invariant.hh"

#include <boost/system/error_code.hpp>

#include <exception>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tulk {

template <class T>
class likely {
  static_assert(!std::is_reference_v<T> && !std::is_same_v<std::decay_t<T>, std::exception_ptr> &&
                    !std::is_same_v<std::decay_t<T>, std::error_code>,
                "likely<T> needs a plain value type that cannot be mistaken for an error");

 public:
  using value_type = T;

  likely(const T& v) requires std::is_copy_constructible_v<T> : _ecat(nullptr) {  // NOLINT
    std::construct_at(&_val, v);
  }
  likely(T&& v) : _ecat(nullptr) { std::construct_at(&_val, std::move(v)); }  // NOLINT
  template <class... A>
  explicit likely(std::in_place_t, A&&... a) : _ecat(nullptr) {
    std::construct_at(&_val, std::forward<A>(a)...);
  }
  likely(const std::error_code& ec) noexcept : _ecat(&ec.category()), _err(ec.value()) {}  // NOLINT
  likely(const boost::system::error_code& ec) noexcept  // NOLINT
      : likely(static_cast<std::error_code>(ec)) {}
  likely(std::exception_ptr e) noexcept : _ecat(&likely_PRIV::ecat_eptr) {  // NOLINT
    std::construct_at(&_eptr, std::move(e));
  }
  likely(const error_mix& e) noexcept : _ecat(e.category()) {  // NOLINT
    if (e.is_exception())
      std::construct_at(&_eptr, e.exception());
    else
      _err = e.value();
  }

  likely(likely&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : _ecat(o._ecat) {
    take(std::move(o));
  }
  likely(const likely& o) requires std::is_copy_constructible_v<T> : _ecat(o._ecat) {
    if (!_ecat)
      std::construct_at(&_val, o._val);
    else if (has_exception())
      std::construct_at(&_eptr, o._eptr);
    else
      _err = o._err;
  }
  likely& operator=(likely&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      destroy();
      _ecat = o._ecat;
      take(std::move(o));
    }
    return *this;
  }
  likely& operator=(const likely& o) requires std::is_copy_constructible_v<T> {
    if (this != &o) *this = likely(o);
    return *this;
  }
  ~likely() { destroy(); }

  bool has_value() const noexcept { return _ecat == nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  bool has_exception() const noexcept { return _ecat == &likely_PRIV::ecat_eptr; }

  // The value, or the error thrown.
  T& value() & {
    if (_ecat) raise();
    return _val;
  }
  const T& value() const& {
    if (_ecat) raise();
    return _val;
  }
  T&& value() && {
    if (_ecat) raise();
    return std::move(_val);
  }

  // The value of a result known to hold one.
  T& get() & {
    TULK_INVARIANT(_ecat==nullptr);
    return _val;
  }
  const T& get() const& {
    TULK_INVARIANT(_ecat==nullptr);
    return _val;
  }
  T&& get() && {
    TULK_INVARIANT(_ecat==nullptr);
    return std::move(_val);
  }

  // The error as an error code: empty (value 0, system category) for a
  // value, value 0 in the marker category for a captured exception.
  std::error_code error() const noexcept {
    if (!_ecat) return {};
    return has_exception() ? std::error_code(0, *_ecat) : std::error_code(_err, *_ecat);
  }
  // The captured exception, or null.
  std::exception_ptr exception() const noexcept { return has_exception() ? _eptr : nullptr; }
  // The error part, for passing on into another promise; needs an error.
  error_mix error_part() const& {
    TULK_INVARIANT(_ecat!=nullptr);
    return has_exception() ? error_mix(_eptr) : error_mix(std::error_code(_err, *_ecat));
  }
  error_mix error_part() && {
    TULK_INVARIANT(_ecat!=nullptr);
    return has_exception() ? error_mix(std::move(_eptr)) : error_mix(std::error_code(_err, *_ecat));
  }

  // Throws the held error; needs an error.
  [[noreturn]] void raise() const {
    TULK_INVARIANT(_ecat!=nullptr);
    if (has_exception()) std::rethrow_exception(_eptr);
    throw std::system_error(_err, *_ecat);
  }

 private:
  void destroy() noexcept {
    if (!_ecat)
      std::destroy_at(&_val);
    else if (has_exception())
      std::destroy_at(&_eptr);
  }
  void take(likely&& o) {
    if (!_ecat)
      std::construct_at(&_val, std::move(o._val));
    else if (has_exception())
      std::construct_at(&_eptr, std::move(o._eptr));
    else
      _err = o._err;
  }

  const std::error_category* _ecat;
  union {
    T _val;
    int _err;
    std::exception_ptr _eptr;
  };
};

}  // namespace tulk

namespace tulk_test {
// Self-check of likely<T>: prints its findings through tulk::print (with
// TULK_DEBUG set) and returns 0.
int chk_likely();
}  // namespace tulk_test
