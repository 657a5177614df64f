// Reading numbers and reporting errors for the handlers' query strings, with the texts of the
// JSON reader's data errors. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"
#include "models/requests.hpp"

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
    if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_add_overflow(value, static_cast<T>(c - '0'), &value))
      return unexpected(std::string("number too large to fit in target type"));
  }
  return value;
}

// The "hours" key of a query string as a decimal unsigned 32-bit number, none when absent;
// other keys are ignored and a repeated "hours" is an error.
inline Expected<std::optional<std::uint32_t>, json::Error> parse_hours_query(std::string_view query) {
  std::optional<std::uint32_t> hours;
  for (const auto& [name, value] : query_pairs(query)) {
    if (name != "hours") continue;
    if (hours) return unexpected(query_error("", "duplicate field `hours`"));
    auto number = parse_decimal<std::uint32_t>(value);
    if (!number) return unexpected(query_error(name, number.error()));
    hours = *number;
  }
  return hours;
}

// The most entries a `log_tail` may ask for.
inline constexpr std::int64_t kMostLogTail = 100000;

// The "log_tail" key of a query string (the last entries of each record's log an answer carries),
// a decimal number from 0 to kMostLogTail, none when absent; other keys are ignored and a repeated
// "log_tail" is an error.
inline Expected<std::optional<std::int64_t>, json::Error> parse_log_tail_query(std::string_view query) {
  std::optional<std::int64_t> tail;
  for (const auto& [name, value] : query_pairs(query)) {
    if (name != "log_tail") continue;
    if (tail) return unexpected(query_error("", "duplicate field `log_tail`"));
    auto number = parse_decimal<std::int64_t>(value);
    if (!number) return unexpected(query_error(name, number.error()));
    if (*number > kMostLogTail)
      return unexpected(query_error(name, "number too large: at most " + std::to_string(kMostLogTail)));
    tail = *number;
  }
  return tail;
}

// A flag `name` of a query string: "1" sets it, "0" or no such key leaves it unset; other keys
// are ignored, any other value and a repeated key are errors.
inline Expected<bool, json::Error> parse_flag_query(std::string_view query, std::string_view name) {
  std::optional<bool> flag;
  for (const auto& [key, value] : query_pairs(query)) {
    if (key != name) continue;
    if (flag) return unexpected(query_error("", "duplicate field `" + key + "`"));
    if (value != "0" && value != "1") return unexpected(query_error(key, "expected 0 or 1"));
    flag = value == "1";
  }
  return flag.value_or(false);
}

}  // namespace zub::handlers
