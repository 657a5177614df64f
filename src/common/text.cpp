/*
 * Decodes UTF-8 by hand so that trimming can work from both ends in code points, while shortening
 * needs no decoding and counts the bytes that begin a character. The JSON and optional-text
 * helpers lean on the writer and quoting of the json module.
 */
#include "common/text.hpp"

#include <nlohmann/json.hpp>

namespace zub::text {
namespace text_impl {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point that starts at `at`; `length` receives its byte count. Invalid bytes
// decode as one byte that is not white space.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& length) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(at);
  // The high bits of the first byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A stray
  // continuation byte matches no case and gets 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || at + n > s.size()) {
    length = 1;
    return 0xFFFFFFFF;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    if (!is_continuation(b(at + i))) {
      length = 1;
      return 0xFFFFFFFF;
    }
    // Each further byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  length = n;
  return cp;
}

}  // namespace text_impl

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = 1;
    if (!is_white_space(text_impl::decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && text_impl::is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    std::size_t n = 1;
    char32_t cp = text_impl::decode_at(text, start, n);
    // The decoded sequence must end exactly at `end`. For a space followed by a stray 0x80, the
    // step back lands on the space, whose length of 1 falls short, so both bytes stay.
    if (start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text_impl::is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Tested before counting, so the cut falls where the next character begins: "aéb" with limit 2
    // is cut at byte 3.
    if (count == limit) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

std::string compact_sorted_json(const json::ordered_json& value) {
  try {
    nlohmann::json sorted = value;  // std::map keeps the keys in byte order
    std::string out;
    json::Writer w(out);
    w.value(sorted);
    return out;
  } catch (...) {
    return {};
  }
}

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + json::debug_quote(*text) + ")";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace zub::text
