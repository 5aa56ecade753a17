# Build options shared by every target.
set(TULK_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE TULK_SANITIZE PROPERTY STRINGS "" address thread)

add_library(tulk_warnings INTERFACE)
target_compile_options(tulk_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

if(TULK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TULK_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Boost.Asio's handler fences cannot be modelled by the
  # sanitizer, which GCC reports in every file that includes Asio.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT TULK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TULK_SANITIZE must be empty, address or thread")
endif()

# Coverage-guided fuzz targets (tests/fuzz), for clang's libFuzzer: every
# library is built with the coverage the fuzzer steers by, whose hooks the
# sanitizer runtime provides.
option(TULK_FUZZ "Build the libFuzzer targets (clang, with TULK_SANITIZE=address)" OFF)
if(TULK_FUZZ)
  if(NOT TULK_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "TULK_FUZZ needs TULK_SANITIZE=address")
  endif()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }]] TULK_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT TULK_HAVE_LIBFUZZER)
    message(FATAL_ERROR "TULK_FUZZ needs a compiler with libFuzzer (clang)")
  endif()
  # clang 14 leaves sized deallocation (standard since C++14) off.
  add_compile_options(-fsanitize=fuzzer-no-link -fsized-deallocation)
endif()
