// The arguments that follow an API name in a request target: parts joined
// by "/", converted into the caller's outputs.
//
//   std::string project;
//   std::uint32_t from = 0, to = 0;           // defaults of the optional parts
//   if (!parse_http_args(args, project, nullptr, from, to)) ...   // "/p", "/p/7", "/p/7/9"
//
// The outputs before the nullptr marker are required, those after it
// optional. args is empty or begins with "/". Each part but the last ends
// at the next "/"; the last output takes the rest (a string keeps further
// "/"; a number does not convert then). Only the first part may be empty;
// every "/" must be followed by text. A number converts when its whole
// text is decimal digits (leading zeros allowed) that fit its type. The
// outputs converted before a failure keep their new values, the others
// what the caller put in them. Nothing is decoded.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "corelib/invariant.hh"

namespace tulk {

namespace http_args_PRIV {

struct cursor {
  std::string_view rest;  // what is left, starting with the "/" before the next part
  bool first = true;
  bool optional = false;
  bool ok = true;
  bool done = false;  // the optional parts ran out
};

inline bool convert(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

template <std::unsigned_integral T>
bool convert(std::string_view text, T& out) {
  if (text.empty()) return false;
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

inline void take(cursor& c, std::nullptr_t, bool) { c.optional = true; }

template <class T>
void take(cursor& c, T& out, bool last) {
  if (!c.ok || c.done) return;
  if (c.rest.empty()) {
    if (c.optional) {
      c.done = true;
    } else {
      c.ok = false;
    }
    return;
  }
  c.rest.remove_prefix(1);  // the "/"
  if (c.rest.empty() || (!c.first && c.rest.front() == '/')) {
    c.ok = false;
    return;
  }
  c.first = false;
  const std::string_view part = last ? c.rest : c.rest.substr(0, c.rest.find('/'));
  c.rest.remove_prefix(part.size());
  c.ok = convert(part, out);
}

template <class... T, std::size_t... I>
bool parse(std::string_view args, std::index_sequence<I...>, T&... outs) {
  cursor c{args};
  (take(c, outs, I + 1 == sizeof...(T)), ...);
  return c.ok && (c.done || c.rest.empty());
}

}  // namespace http_args_PRIV

template <class... T>
bool parse_http_args(std::string_view args, T&&... outs) {
  TULK_INVARIANT(args.empty() || args[0] == '/');
  if (args.empty()) return false;
  return http_args_PRIV::parse(args, std::index_sequence_for<T...>{}, outs...);
}

}  // namespace tulk
