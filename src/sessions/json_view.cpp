/*
 * Validates a JSON text in one strict pass and afterwards answers lookups by walking the raw
 * characters, with no tree in between. Checker does the validation for parse and parse_line, which
 * hand out a view only on success. The lookup methods and skip helpers build on that: they find
 * where values end with far fewer tests and often without bounds checks, so they must run only on
 * checked text. Views of members and elements are slices of the same text, and a string is decoded
 * only when its text is needed.
 */
#include "sessions/json_view.hpp"

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

#include "common/utf8.hpp"

namespace zub::session {
namespace json_view_impl {

// Bounds the recursion of value(), array() and object(), and so the stack they use. The outermost
// container has depth 1, so 128 nested brackets pass and the 129th fails.
constexpr int kMaxDepth = 128;

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end); -1 when they are not.
long read_hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p[k]);
    if (h < 0) return -1;
    // For "00e9" v goes 0, 0, 14 and then 14 * 16 + 9 = 233.
    v = v * 16 + h;
  }
  return v;
}

// The strict checker: a recursive descent over the text, depth-limited.
class Checker {
 public:
  Checker(const char* begin, const char* end) : p_(begin), end_(end) {}

  // Expects p_ on the first character of the value, so callers skip white space first. On success
  // p_ is just past the value; kind is set before the check and means something only when the
  // result is true.
  bool value(int depth, JsonKind& kind) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        kind = JsonKind::object;
        return object(depth + 1);
      case '[':
        kind = JsonKind::array;
        return array(depth + 1);
      case '"':
        kind = JsonKind::string;
        return string();
      case 't':
        kind = JsonKind::boolean;
        return literal("true");
      case 'f':
        kind = JsonKind::boolean;
        return literal("false");
      case 'n':
        kind = JsonKind::null;
        return literal("null");
      default:
        // Any other character lands here too; number() refuses it unless it is a digit or a minus
        // sign.
        kind = JsonKind::number;
        return number();
    }
  }

  void ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }
  const char* pos() const { return p_; }

 private:
  // Does not look at what follows the word. In "truex" this succeeds and the caller then fails on
  // the "x", where it needs a comma, a bracket or the end.
  bool literal(const char* word) {
    std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    // A leading zero ends the integer part. For "012" the number is just "0", and the caller
    // refuses the "1" that follows.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    return true;
  }

  // Each round skips plain bytes in blocks, then handles the byte it stopped at: closing quote,
  // non-ASCII run, control character, escape, or a plain byte of a tail too short for a block.
  bool string() {
    ++p_;  // opening quote
    for (;;) {
#if defined(__SSE2__)
      // Sixteen plain bytes at a time: none of '"', '\\', a control character or a non-ASCII
      // byte (the signed compare flags both of the last two).
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i flagged =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        const int mask = _mm_movemask_epi8(flagged);
        if (mask != 0) {
          // Bit n of the mask stands for byte n, so the count of trailing zeros is the distance to
          // the first flagged byte: mask 0b1000 moves p_ by 3. The jump then skips the eight-byte
          // loop, which has nothing left to find.
          p_ += __builtin_ctz(static_cast<unsigned>(mask));
          goto at_flagged_byte;
        }
        p_ += 16;
      }
#endif
      // Eight plain bytes at a time: none of '"', '\\', a control character or a non-ASCII byte.
      while (std::endian::native == std::endian::little && end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
        // Four tests merged, each leaving the top bit set in a matching byte. The xor turns the
        // wanted character into zero, and 0x00 - 0x01 borrows to 0xFF, whose top bit survives the
        // masks. A control byte works alike: 0x1F - 0x20 gives 0xFF. Little-endian order is
        // required because the lowest byte must be the first in the text.
        const std::uint64_t special =
            (w & highs) | ((w - 0x20 * ones) & ~w & highs) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
        if (special) {
          // The lowest flagged byte is a real one (false flags only follow a real one).
          p_ += __builtin_ctzll(special) / 8;
          break;
        }
        p_ += 8;
      }
#if defined(__SSE2__)
    at_flagged_byte:
#endif
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // These bytes stop both block loops, so handling a whole run here avoids restarting the
      // loops for each character.
      if (c >= 0x80) {
        // A run of non-ASCII characters (text in most scripts) is checked in one go.
        do {
          if (!utf8_sequence()) return false;
        } while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x80);
        continue;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      ++p_;
      if (p_ >= end_) return false;
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        case 'u': {
          // p_ is on the "u" here, so the digits begin one further on, and the step of 5 covers
          // the "u" and its four digits.
          long cp = read_hex4(p_ + 1, end_);
          if (cp < 0) return false;
          p_ += 5;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone trailing surrogate
          // A leading surrogate must be followed at once by an escaped trailing one. decode_string
          // relies on this and reads the second half without looking for it.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            long low = read_hex4(p_ + 2, end_);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            p_ += 6;
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes at p_ (no overlong forms, surrogates or
  // values above U+10FFFF); moves past it. A bad one also marks the text as not UTF-8.
  bool utf8_sequence() {
    const auto b0 = static_cast<unsigned char>(p_[0]);
    int len = 0;
    // Bounds for the second byte only; later bytes have the full 0x80 to 0xBF range. The first
    // byte narrows them: E0 80 80 is refused because 0x80 is below 0xA0, which rules out an
    // overlong form. First bytes that fit no branch leave len at 0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF)
      len = 2;
    else if (b0 == 0xE0)
      len = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEF)
      len = 3, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 == 0xF0)
      len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
      len = 4;
    else if (b0 == 0xF4)
      len = 4, hi = 0x8F;
    if (len == 0 || end_ - p_ < len) return bad_utf8();
    const auto b1 = static_cast<unsigned char>(p_[1]);
    if (b1 < lo || b1 > hi) return bad_utf8();
    for (int k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(p_[k]);
      if (b < 0x80 || b > 0xBF) return bad_utf8();
    }
    p_ += len;
    return true;
  }

  // The flag lets parse_line report bad UTF-8 without scanning the text again. It stays false when
  // the check fails on grammar, even if bad bytes come later.
  bool bad_utf8() {
    not_utf8_ = true;
    return false;
  }

 public:
  bool not_utf8() const { return not_utf8_; }

 private:
  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    ws();
    // The empty array is accepted only here, ahead of the loop. After a comma a value is required,
    // so "[1,]" fails when value() meets the bracket.
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      JsonKind k;
      if (!value(depth, k)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      // A key must be a string, also after a comma, which is why a trailing comma before "}" is
      // refused.
      if (p_ >= end_ || *p_ != '"' || !string()) return false;
      ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      ws();
      JsonKind k;
      if (!value(depth, k)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  const char* p_;
  const char* end_;
  bool not_utf8_ = false;
};

// Past the closing quote of a checked string whose opening quote is at p.
const char* skip_string(const char* p, const char* end) {
  const char* content = p + 1;
  const char* q = content;
  for (;;) {
    const char* quote = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (!quote) return end;  // cannot happen on checked text
    // A quote ends the string only after an even number of backslashes: one makes it an escaped
    // quote, two are an escaped backslash followed by the real end. The count stops at the content
    // start so it never runs past the opening quote.
    std::size_t backslashes = 0;
    for (const char* b = quote; b > content && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    q = quote + 1;
  }
}

// Past a checked array or object whose opening bracket is at p.
const char* skip_container(const char* p, const char* end) {
  int depth = 0;
  while (p < end) {
    char c = *p;
    // Strings are jumped over whole, so brackets inside them do not change the depth. Both bracket
    // kinds share one counter, since the checker has already matched them. The loop needs no
    // recursion.
    if (c == '"') {
      p = skip_string(p, end);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return p + 1;
    }
    ++p;
  }
  return end;
}

// Decodes the checked string whose raw text (quotes included) is `raw`.
std::string decode_string(std::string_view raw) {
  std::string out;
  std::string_view s = raw.substr(1, raw.size() - 2);
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char* bs = static_cast<const char*>(std::memchr(s.data() + i, '\\', s.size() - i));
    std::size_t stop = bs ? static_cast<std::size_t>(bs - s.data()) : s.size();
    out.append(s.data() + i, stop - i);
    i = stop;
    if (i >= s.size()) break;
    // The index is in range because a checked string cannot end in a lone backslash.
    char e = s[i + 1];
    i += 2;
    if (e != 'u') {
      out += json_short_escape(e).value_or(e);  // the checker let only valid escapes through
      continue;
    }
    auto cp = static_cast<std::uint32_t>(read_hex4(s.data() + i, s.data() + s.size()));
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      auto low = static_cast<std::uint32_t>(read_hex4(s.data() + i + 2, s.data() + s.size()));
      i += 6;
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace json_view_impl

using namespace json_view_impl;

std::optional<JsonView> JsonView::parse_line(std::string_view text, bool& utf8) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  Checker checker(begin, end);
  checker.ws();
  const char* start = checker.pos();
  JsonKind kind = JsonKind::null;
  bool ok = checker.value(0, kind);
  // Taken before trailing white space is skipped, so the view covers exactly the value.
  const char* stop = checker.pos();
  if (ok) {
    checker.ws();
    // Anything left over makes the text invalid: "1 2" stops at the "2".
    ok = checker.pos() == end;
  }
  if (ok) {
    utf8 = true;  // outside strings the grammar allows ASCII only, and the strings were checked
    return JsonView(std::string_view(start, static_cast<std::size_t>(stop - start)), kind);
  }
  // A failed check may have stopped before later bytes were seen, so the whole text is examined
  // unless a bad sequence was already found.
  utf8 = !checker.not_utf8() && is_valid_utf8(text);
  return std::nullopt;
}

std::optional<JsonView> JsonView::parse(std::string_view text) {
  bool utf8 = false;
  return parse_line(text, utf8);
}

void JsonView::skip_ws(std::size_t& i) const {
  while (i < raw_.size() && is_ws(raw_[i])) ++i;
}

JsonView JsonView::value_at(std::size_t& i) const {
  const char* begin = raw_.data();
  const char* end = begin + raw_.size();
  const char* p = begin + i;
  const char* stop = p;
  JsonKind kind;
  // The first character alone decides the kind, so i must be on the start of a value with white
  // space already skipped.
  switch (*p) {
    case '"':
      kind = JsonKind::string;
      stop = skip_string(p, end);
      break;
    case '{':
      kind = JsonKind::object;
      stop = skip_container(p, end);
      break;
    case '[':
      kind = JsonKind::array;
      stop = skip_container(p, end);
      break;
    case 't':
      kind = JsonKind::boolean;
      stop = p + 4;
      break;
    case 'f':
      kind = JsonKind::boolean;
      stop = p + 5;
      break;
    case 'n':
      kind = JsonKind::null;
      stop = p + 4;
      break;
    default:
      // A number has no closing mark of its own; it runs to a separator, a closing bracket, white
      // space or the end of the view.
      kind = JsonKind::number;
      while (stop < end && *stop != ',' && *stop != '}' && *stop != ']' && !is_ws(*stop)) ++stop;
      break;
  }
  i = static_cast<std::size_t>(stop - begin);
  return JsonView(std::string_view(p, static_cast<std::size_t>(stop - p)), kind);
}

void JsonView::get_many(std::initializer_list<std::string_view> keys, std::optional<JsonView>* out) const {
  if (kind_ != JsonKind::object) return;
  std::size_t i = 1;
  skip_ws(i);
  // No bounds check is needed: a checked object ends in "}", which stops the walk in time.
  if (raw_[i] == '}') return;
  for (;;) {
    // The key: compared raw when it has no escapes, else decoded.
    std::size_t key_start = i;
    const char* key_end = skip_string(raw_.data() + i, raw_.data() + raw_.size());
    i = static_cast<std::size_t>(key_end - raw_.data());
    std::string_view key_raw = raw_.substr(key_start, i - key_start);
    std::string_view key = key_raw.substr(1, key_raw.size() - 2);
    // Declared outside the branch because key may point into it until the comparisons below are
    // done.
    std::string decoded;
    if (key.find('\\') != std::string_view::npos) {
      decoded = decode_string(key_raw);
      key = decoded;
    }
    skip_ws(i);
    ++i;  // ':'
    skip_ws(i);
    JsonView value = value_at(i);
    std::size_t k = 0;
    for (std::string_view wanted : keys) {
      // Later members overwrite earlier ones, so the walk cannot stop once all keys are found:
      // {"a":1,"a":2} gives 2. A key requested twice fills both of its slots.
      if (wanted == key) out[k] = value;
      ++k;
    }
    skip_ws(i);
    if (raw_[i] == ',') {
      ++i;
      skip_ws(i);
      continue;
    }
    return;
  }
}

std::optional<JsonView> JsonView::get(std::string_view key) const {
  std::optional<JsonView> out;
  // The single optional serves as an output array of length one, matching the one key.
  get_many({key}, &out);
  return out;
}

std::optional<std::string> JsonView::as_string() const {
  if (kind_ != JsonKind::string) return std::nullopt;
  return decode_string(raw_);
}

bool JsonView::string_equals(std::string_view text) const {
  if (kind_ != JsonKind::string) return false;
  std::string_view inner = raw_.substr(1, raw_.size() - 2);
  // Without a backslash the raw and decoded texts are the same, so the comparison needs no
  // allocation.
  if (inner.find('\\') == std::string_view::npos) return inner == text;
  return decode_string(raw_) == text;
}

std::optional<std::uint64_t> JsonView::as_u64() const {
  if (kind_ != JsonKind::number || raw_.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : raw_) {
    if (!is_digit(c)) return std::nullopt;
    // Both steps can overflow. For 18446744073709551616 the last multiplication still fits, at
    // 18446744073709551610, and adding 6 passes the maximum, so the result is none.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::size_t JsonView::array_size() const {
  std::size_t n = 0;
  // Walks the whole array on each call, so keep the result instead of calling this in a loop.
  for_each_element([&](const JsonView&) { ++n; });
  return n;
}

}  // namespace zub::session
