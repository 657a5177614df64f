// Reading numbers and reporting errors for the handlers' query strings, with the texts of the
// JSON reader's data errors. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace zub::handlers {

// A data error at `path` (empty for the query as a whole).
inline json::Error query_error(std::string path, std::string message) {
  json::Error e;
  e.category = json::Category::data;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

// A decimal unsigned number of type T: digits with an optional "+" in front. The first problem
// from the left is the one reported.
template <class T>
Expected<T, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  const std::string invalid_digit = "invalid digit found in string";
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return unexpected(invalid_digit);
  }
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return unexpected(invalid_digit);
    if (__builtin_mul_overflow(value, T{10}, &value) ||
        __builtin_add_overflow(value, static_cast<T>(c - '0'), &value))
      return unexpected(std::string("number too large to fit in target type"));
  }
  return value;
}

}  // namespace zub::handlers
