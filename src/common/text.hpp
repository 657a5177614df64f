// General text helpers: Unicode white-space trimming, shortening by characters, ASCII
// lower-casing, compact JSON with sorted keys, and the rendering of an optional text.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace zub::text {

// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t cp);

// The text without leading and trailing Unicode white space (UTF-8; invalid bytes are kept).
std::string_view trim(std::string_view text);

// The first `limit` characters (Unicode scalar values) of valid UTF-8 text, never splitting one.
std::string first_chars(std::string_view text, std::size_t limit);

// Compact JSON text with object keys in ascending byte order at every depth; the empty text when
// the value cannot be written.
std::string compact_sorted_json(const json::ordered_json& value);

// Some("text") with the text quoted and escaped, or None.
std::string debug_optional(const std::optional<std::string>& text);

// ASCII letters to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace zub::text
