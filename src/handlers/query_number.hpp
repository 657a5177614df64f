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

// The key `name` of a query string, its value read by `read` (the value's text to Expected<T,
// std::string>, the error text naming what is wrong), none when absent; other keys are ignored
// and a repeated key is an error. The first problem from the left is the one reported.
template <class T, class Read>
Expected<std::optional<T>, json::Error> parse_query_key(std::string_view query, std::string_view name, Read read) {
  std::optional<T> found;
  for (const auto& [key, value] : query_pairs(query)) {
    if (key != name) continue;
    if (found) return unexpected(query_error("", "duplicate field `" + key + "`"));
    Expected<T, std::string> read_value = read(value);
    if (!read_value) return unexpected(query_error(key, read_value.error()));
    found = *read_value;
  }
  return found;
}

// The "hours" key of a query string as a decimal unsigned 32-bit number, none when absent;
// other keys are ignored and a repeated "hours" is an error.
inline Expected<std::optional<std::uint32_t>, json::Error> parse_hours_query(std::string_view query) {
  return parse_query_key<std::uint32_t>(query, "hours", parse_decimal<std::uint32_t>);
}

// The most entries a `log_tail` may ask for.
inline constexpr std::int64_t kMostLogTail = 100000;

// The "log_tail" key of a query string (the last entries of each record's log an answer carries),
// a decimal number from 0 to kMostLogTail, none when absent; other keys are ignored and a repeated
// "log_tail" is an error.
inline Expected<std::optional<std::int64_t>, json::Error> parse_log_tail_query(std::string_view query) {
  return parse_query_key<std::int64_t>(
      query, "log_tail", [](std::string_view text) -> Expected<std::int64_t, std::string> {
        auto number = parse_decimal<std::int64_t>(text);
        if (number && *number > kMostLogTail)
          return unexpected("number too large: at most " + std::to_string(kMostLogTail));
        return number;
      });
}

// A flag `name` of a query string: "1" sets it, "0" or no such key leaves it unset; other keys
// are ignored, any other value and a repeated key are errors.
inline Expected<bool, json::Error> parse_flag_query(std::string_view query, std::string_view name) {
  ZUB_ASSIGN_OR_RETURN(const auto flag,
                       parse_query_key<bool>(query, name, [](std::string_view text) -> Expected<bool, std::string> {
                         if (text != "0" && text != "1") return unexpected(std::string("expected 0 or 1"));
                         return text == "1";
                       }));
  return flag.value_or(false);
}

}  // namespace zub::handlers
