// Switches the C library's and the C++ global locale to a non-C locale with
// a decimal comma and digit grouping (de_DE.UTF-8) for one scope, to show
// that a text format does not depend on the locale. ok() is false when the
// machine lacks that locale (scripts/install-deps --test generates it) or
// printf does not write a comma under it; the test then skips. Restores both locales on destruction. Not thread-safe.
#pragma once

#include <clocale>
#include <cstdio>
#include <locale>
#include <stdexcept>
#include <string>

namespace tulk_test {

class german_locale {
 public:
  static constexpr const char* name = "de_DE.UTF-8";

  german_locale() : _old_global(std::locale()) {
    const char* c = std::setlocale(LC_ALL, nullptr);
    _old_c = c ? c : "C";
    try {
      _german = std::locale(name);
    } catch (const std::runtime_error&) {
      return;
    }
    if (!std::setlocale(LC_ALL, name)) return;
    std::locale::global(_german);
    // Only a locale that really writes a decimal comma shows anything.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 1.5);
    _ok = std::string(probe) == "1,50";
  }
  ~german_locale() {
    std::locale::global(_old_global);
    std::setlocale(LC_ALL, _old_c.c_str());
  }
  german_locale(const german_locale&) = delete;
  german_locale& operator=(const german_locale&) = delete;

  bool ok() const { return _ok; }
  const std::locale& locale() const { return _german; }

 private:
  std::locale _old_global;
  std::string _old_c;
  std::locale _german;
  bool _ok = false;
};

}  // namespace tulk_test
