/*
 * Trims, splits, cuts and lower-cases UTF-8 text one code point at a time. The forward and
 * backward decoders at the top carry the work: they mark or reject invalid bytes, so the functions
 * built on them can step past such bytes without changing them. Results of type string_view point
 * into the caller's text and must not outlive it; lowercase_full alone builds a new string. Letter
 * case beyond ASCII comes from one shared C.UTF-8 locale, with ASCII-only behaviour when it can't
 * be created.
 */
#include "skills/skill_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <optional>

#include "common/utf8.hpp"

namespace zub::skills {

namespace skill_text_impl {

// The code point at text[i] and its length; an invalid byte is returned as itself, length 1,
// with `valid` false.
struct Decoded {
  char32_t cp;
  std::size_t length;
  bool valid;
};

Decoded decode_at(std::string_view text, std::size_t i) {
  const std::size_t n = utf8_sequence_length(text, i);
  if (n == 0) return {static_cast<unsigned char>(text[i]), 1, false};
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  // The first byte gives up its length bits, then each further byte adds six bits. For C3 A9, 0xC3
  // & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
  char32_t cp = n == 1 ? b(0) : n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  return {cp, n, true};
}

// The code point that ends just before `end`, if a valid one does.
std::optional<Decoded> decode_before(std::string_view text, std::size_t end) {
  // Tries starts one to four bytes back and accepts one only if its sequence ends exactly at
  // `end`, so a lone continuation byte is not taken for a character.
  for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
    if (utf8_sequence_length(text, end - n) == n) return decode_at(text, end - n);
  }
  return std::nullopt;
}

locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process; it is null when the system
  // lacks the locale, so callers must check.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool is_cased_letter(char32_t cp) {
  locale_t loc = utf8_locale();
  if (!loc) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return ::iswupper_l(static_cast<wint_t>(cp), loc) || ::iswlower_l(static_cast<wint_t>(cp), loc);
}

}  // namespace skill_text_impl

using namespace skill_text_impl;

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto d = decode_at(text, start);
    if (!d.valid || !is_unicode_space(d.cp)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  // For text that is all white space, start has already reached the end, so this loop doesn't run
  // and the result is empty.
  while (end > start) {
    auto d = decode_before(text, end);
    if (!d || !is_unicode_space(d->cp)) break;
    end -= d->length;
  }
  return text.substr(start, end - start);
}

// The two ends are stripped independently, so quotes needn't be paired; a text of quotes alone
// becomes empty.
std::string_view strip_double_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// "a\r\n\nb\n" gives "a", "" and "b": inner empty lines are kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = lf == std::string_view::npos ? text : text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // An invalid byte has length 1 and so counts as one character; a valid sequence is never cut in
  // the middle.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_at(text, i).length;
  return text.substr(0, i);
}

std::string lowercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = decode_at(text, i);
    if (!d.valid) {
      out += text[i];
      ++i;
      continue;
    }
    if (d.cp < 0x80) {
      const char c = static_cast<char>(d.cp);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (d.cp == 0x130) {  // capital I with dot above
      out += "i\xCC\x87";
    } else if (d.cp == 0x3A3) {  // capital sigma: final form after a letter and before none
      // Looks at the source text, not at `out`, because the neighbours must be judged as they were
      // written. The sigma in "ΑΣ" becomes the final form, while a sigma standing alone becomes
      // the ordinary one.
      auto before = decode_before(text, i);
      bool after_letter = before && is_cased_letter(before->cp);
      bool letter_follows = false;
      if (i + d.length < text.size()) {
        auto next = decode_at(text, i + d.length);
        letter_follows = next.valid && is_cased_letter(next.cp);
      }
      append_utf8(out, after_letter && !letter_follows ? 0x3C2 : 0x3C3);
    } else {
      // Without the locale, code points beyond ASCII are kept unchanged.
      const auto lower = loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(d.cp), loc)) : d.cp;
      append_utf8(out, lower);
    }
    i += d.length;
  }
  return out;
}

}  // namespace zub::skills
