/*
 * Holds the text rules shared by the session readers: shortening text, checking ids, splitting
 * file names and lower-casing. They work directly on UTF-8 bytes, and only lowercase decodes whole
 * characters: non-ASCII text goes through code_points into a list, which is mapped one by one and
 * encoded again. The one piece of shared state is a locale handle, made on first use and then only
 * read.
 */
#include "sessions/session_types.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "common/utf8.hpp"

namespace zub::session {
namespace session_types_impl {

// A locale of its own keeps the results independent of the process's setlocale. The static is
// initialised once even with several threads; it is null when the locale cannot be made, which
// callers must test for.
locale_t utf8_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// The code point of the well-formed sequence of length n at text[0].
std::uint32_t decode_at(std::string_view text, std::size_t n) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
  if (n == 1) return b(0);
  // The lead byte gives 5, 4 or 3 payload bits and each later byte 6 more: CE A3 gives 0x0E, then
  // 0x0E << 6 | 0x23 = 0x3A3.
  std::uint32_t cp = n == 2 ? (b(0) & 0x1F) : n == 3 ? (b(0) & 0x0F) : (b(0) & 0x07);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

// The code points of the text; a byte that starts no well-formed sequence is kept as a negative
// marker so that it is written back unchanged.
std::vector<std::int64_t> code_points(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      // The extra -1 keeps even byte 0 below zero, apart from real code points: 0xFF becomes -256,
      // and lowercase turns it back with -1 - cp.
      out.push_back(-1 - static_cast<std::int64_t>(static_cast<unsigned char>(text[i])));
      ++i;
      continue;
    }
    out.push_back(decode_at(text.substr(i), n));
    i += n;
  }
  return out;
}

bool is_cased(std::int64_t cp) {
  if (cp < 0) return false;
  locale_t loc = utf8_locale();
  if (!loc) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return ::iswupper_l(static_cast<wint_t>(cp), loc) || ::iswlower_l(static_cast<wint_t>(cp), loc);
}

// Combining marks and format characters that the final-sigma rule looks through.
bool is_case_ignorable(std::int64_t cp) {
  return cp == '\'' || cp == '.' || cp == ':' || cp == 0xAD || cp == 0x2019 || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x200B && cp <= 0x200F);
}

}  // namespace session_types_impl

std::string truncate_str(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so a cut falls only where a character starts.
    // With a limit of 2, "héllo" is cut at byte 3, giving "hé..."; a text of exactly 2 characters
    // never reaches the cut.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i)) + "...";
      ++chars;
    }
  }
  return std::string(text);
}

bool is_plain_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::optional<std::string_view> file_extension(std::string_view name) {
  // Without this test the last dot, at index 1, would give an empty extension. A name such as
  // "notes." does give an empty extension, not none.
  if (name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Splits at the same dot as file_extension, so the two must keep the same exceptions. The result
// points into the caller's bytes.
std::string_view file_stem(std::string_view name) {
  if (name == "..") return name;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string_view strip_jsonl(std::string_view name) {
  constexpr std::string_view suffix = ".jsonl";
  // Repeats, so "a.jsonl.jsonl" becomes "a", and ".jsonl" alone becomes empty.
  while (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
    name.remove_suffix(suffix.size());
  }
  return name;
}

std::string lowercase(std::string_view text) {
  using namespace session_types_impl;
  // ASCII needs no tables.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  out.reserve(text.size());
  if (ascii) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  // The whole text is decoded first because the sigma rule looks both ways from a character.
  std::vector<std::int64_t> cps = code_points(text);
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < cps.size(); ++i) {
    std::int64_t cp = cps[i];
    if (cp < 0) {
      out += static_cast<char>(-1 - cp);
      continue;
    }
    // Handled apart because towlower_l returns a single character and this one becomes two.
    if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
      // The nearest character on each side that is not ignorable decides, and a text edge counts
      // as uncased. The last letter of "ΟΔΟΣ" has a letter before and none after, so it becomes
      // 0x3C2; the first of "ΣΑ" becomes 0x3C3.
      bool before = false;
      for (std::size_t j = i; j-- > 0;) {
        if (is_case_ignorable(cps[j])) continue;
        before = is_cased(cps[j]);
        break;
      }
      bool after = false;
      for (std::size_t j = i + 1; j < cps.size(); ++j) {
        if (is_case_ignorable(cps[j])) continue;
        after = is_cased(cps[j]);
        break;
      }
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    std::uint32_t lower =
        loc ? static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : static_cast<std::uint32_t>(cp);
    append_utf8(out, lower);
  }
  return out;
}

}  // namespace zub::session
