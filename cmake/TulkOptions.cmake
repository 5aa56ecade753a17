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
