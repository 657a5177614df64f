// UTF-8 checks and repair for bytes that come from outside (agent output, files), and the
// encoding of one code point (and of a JSON string escape).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zub {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the well-formed sequence that starts at bytes[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The longest head of `text` of at most `max_bytes` bytes that ends on a character boundary
// (a byte that starts no well-formed sequence counts as one character).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `bytes` as UTF-8 text: valid sequences are kept as they are and every maximal invalid
// subpart is replaced by one U+FFFD, as the Unicode standard recommends. Valid input comes
// back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; surrogates are not refused).
void append_utf8(std::string& out, std::uint32_t cp);

// The character a one-letter escape of a JSON string stands for (\" \\ \/ \b \f \n \r \t); none
// for any other letter ('u' included: its four hex digits are the caller's).
constexpr std::optional<char> json_short_escape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

}  // namespace zub
