/*
 * Checks, cuts and repairs UTF-8 around one scanner, which judges a single multi-byte sequence and
 * says how far to move on. The callers handle ASCII themselves and hand over only bytes from 0x80
 * up. Validation stops at the first bad sequence, the lossy decoder replaces it and goes on, and
 * the prefix cut counts it byte by byte.
 */
#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zub::utf8_impl {

// Looks at the sequence that starts at bytes[i] (not ASCII). Returns its length when it is a
// complete, well-formed sequence; otherwise sets `invalid` and returns the length of its
// maximal invalid subpart (at least 1).
std::size_t scan_sequence(std::string_view bytes, std::size_t i, bool& invalid) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead == 0xE0) {
    len = 3, lo = 0xA0;  // no overlong forms
  } else if (lead >= 0xE1 && lead <= 0xEC) {
    len = 3;
  } else if (lead == 0xED) {
    len = 3, hi = 0x9F;  // no surrogates
  } else if (lead >= 0xEE && lead <= 0xEF) {
    len = 3;
  } else if (lead == 0xF0) {
    len = 4, lo = 0x90;  // no overlong forms
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    len = 4;
  } else if (lead == 0xF4) {
    len = 4, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    invalid = true;  // a continuation byte, C0, C1 or F5..FF
    return 1;
  }
  std::size_t k = 1;
  // Stops before the first byte that cannot continue the sequence. For E2 82 41 it ends with k =
  // 2, so the caller looks at 41 afresh as an ordinary letter.
  for (; k < len && i + k < bytes.size(); ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    // The narrowed range applies to the second byte alone; later ones take the full 80..BF.
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  // Also true when the input ends in the middle of a sequence.
  invalid = k < len;
  return k;
}

}  // namespace zub::utf8_impl

namespace zub {

// `i` must lie inside `bytes`; it is not checked here.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  if (static_cast<unsigned char>(bytes[i]) < 0x80) return 1;
  bool invalid = false;
  std::size_t len = utf8_impl::scan_sequence(bytes, i, invalid);
  return invalid ? 0 : len;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
#if defined(__SSE2__)
    // ASCII 64 bytes at a time, then 16.
    for (; i + 64 <= bytes.size(); i += 64) {
      const auto* p = reinterpret_cast<const __m128i*>(bytes.data() + i);
      // ORing the four blocks lets one test of the top bits cover 64 bytes. On a hit `i` stays
      // put, and the narrower loops below close in on the byte.
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                       _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i + 16 <= bytes.size(); i += 16) {
      if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i))) != 0) break;
    }
#endif
    // ASCII eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t x;
      // Copying avoids a misaligned read through a cast pointer.
      std::memcpy(&x, bytes.data() + i, 8);
      if ((x & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    // An ASCII byte ahead of the one that stopped the wide loops: step over it and try them again.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool invalid = false;
    i += utf8_impl::scan_sequence(bytes, i, invalid);
    if (invalid) return false;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t n = utf8_sequence_length(text, end);
    if (n == 0) n = 1;
    // "aé" is three bytes; with a limit of 2 the "é" would end at 3, so the result is "a".
    if (end + n > max_bytes) break;
    end += n;
  }
  return text.substr(0, end);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  // A first guess: one bad byte can become three, so the text may still grow.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i]);
      ++i;
      continue;
    }
    bool invalid = false;
    const std::size_t len = utf8_impl::scan_sequence(bytes, i, invalid);
    if (invalid) {
      out.append(kReplacement);
    } else {
      out.append(bytes.substr(i, len));
    }
    // `len` is at least 1 even for a bad sequence, so the loop moves on.
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace zub
