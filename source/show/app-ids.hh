// The viewer's names: application id, settings schema id and resource
// prefix, which follow one another.
#pragma once

#define TULK_SHOW_APP_ID "org.example.tulk.show"
#define RESOURCE_PREFIX "/org/example/tulk/show"

namespace tulk::show {
inline constexpr const char* APP_ID = TULK_SHOW_APP_ID;
inline constexpr const char* TEXT_DOMAIN = "tulk";
}  // namespace tulk::show
