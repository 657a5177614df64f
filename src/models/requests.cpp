#include "models/requests.hpp"

namespace zub {
namespace requests_impl {

// Returns -1 for a non-hex character, so callers must test the sign before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space; %XX is the byte XX; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A". A cut-off "%4" at the end fails the length
      // test and is copied unchanged.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

json::Error query_error(std::string path, std::string message) {
  json::Error e;
  e.category = json::Category::data;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

}  // namespace requests_impl

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // Terminates because start becomes size + 1 after the last piece; the extra empty piece at start
  // == size is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      // Only the first "=" separates, so "a=b=c" yields the value "b=c".
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Decoding comes after splitting, so an escaped "%26" becomes a "&" inside the value instead
      // of starting a new pair.
      pairs.emplace_back(requests_impl::form_decode(name), requests_impl::form_decode(value));
    }
    start = end + 1;
  }
  return pairs;
}

Expected<std::int64_t, std::string> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  const std::string invalid_digit = "invalid digit found in string";
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return unexpected(invalid_digit);
    negative = text[0] == '-';
    i = 1;
  }
  std::int64_t result = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return unexpected(invalid_digit);
    std::int64_t digit = c - '0';
    // Negative numbers are built by subtraction, because -9223372036854775808 has no positive
    // counterpart in 64 bits.
    bool overflow = __builtin_mul_overflow(result, std::int64_t{10}, &result);
    if (!overflow) {
      overflow =
          negative ? __builtin_sub_overflow(result, digit, &result) : __builtin_add_overflow(result, digit, &result);
    }
    if (overflow) {
      return unexpected(
          std::string(negative ? "number too small to fit in target type" : "number too large to fit in target type"));
    }
  }
  return result;
}

Expected<TodoIdQuery, json::Error> parse_todo_id_query(std::string_view query) {
  TodoIdQuery out;
  bool seen_todo_id = false;
  for (const auto& [name, value] : query_pairs(query)) {
    std::optional<std::int64_t>* optional_target = nullptr;
    if (name == "todo_id") {
      if (seen_todo_id) return unexpected(requests_impl::query_error("", "duplicate field `todo_id`"));
      seen_todo_id = true;
    } else if (name == "status") {
      // "status=" stores an empty string, which still counts as present for this check.
      if (out.status) return unexpected(requests_impl::query_error("", "duplicate field `status`"));
      out.status = value;
      continue;
    } else if (name == "page" || name == "limit") {
      optional_target = name == "page" ? &out.page : &out.limit;
      if (optional_target->has_value()) {
        return unexpected(requests_impl::query_error("", "duplicate field `" + name + "`"));
      }
    } else {
      continue;
    }
    auto number = parse_decimal_i64(value);
    // An empty value such as "page=" also fails here, with "page" as the path.
    if (!number) return unexpected(requests_impl::query_error(name, number.error()));
    if (optional_target)
      *optional_target = *number;
    else
      out.todo_id = *number;
  }
  if (!seen_todo_id) return unexpected(requests_impl::query_error("", "missing field `todo_id`"));
  return out;
}

}  // namespace zub
