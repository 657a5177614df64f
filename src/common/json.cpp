/*
 * Writes JSON text and reads it back token by token. The Writer appends to one output string,
 * going through whole trees by recursion. The Reader keeps an index into the text and looks at a
 * byte before taking it; a container is read as enter, eat for the bracket, next_key or
 * next_element until it gives false, leave, then end_object or end_array. The path segments pushed
 * around each nested value, together with the index, give an error its place, and the error leaves
 * as a thrown DecodeFailure.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace zub::json {
namespace json_impl {

// Which of these is used depends on what was due when the text ran out: "[1" ends in the list
// message, "[1," in the value message.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit, which decode_hex4 turns into a failure.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace json_impl

using namespace json_impl;

// ---------------------------------------------------------------------------------------------
// Error

std::string Error::message_with_position() const {
  // make_error counts lines from 1, so 0 marks an error without a position.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::to_string() const {
  bool only_unknown = true;
  // A path made only of "?" segments is not shown.
  for (std::size_t i = 0; i < path.size();) {
    std::size_t dot = path.find('.', i);
    std::string_view seg = std::string_view(path).substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (seg != "?") {
      only_unknown = false;
      break;
    }
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  // "?.?" leaves the message alone, while "?.name" is shown whole, its unknown segment included.
  // An empty path never enters the loop and ends here too.
  if (path.empty() || only_unknown) return message_with_position();
  return path + ": " + message_with_position();
}

// ---------------------------------------------------------------------------------------------
// Number formatting

std::string format_f64(double value) {
  // Both zeros compare equal to 0, so only the sign bit tells -0.0 from 0.0.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Not a number in JSON; named the way error messages show them (a YAML float that
  // overflows a double arrives here as infinity).
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, with
  // one digit before the point: 123.45 becomes "1.2345e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars refuses a leading '+', so that sign is stepped over; a '-' is left for it to read.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  int length = static_cast<int>(digits.size());
  // For 123.45 the digits are "12345" and exp10 is 2, so k = 2 - 4 = -2 and kk = 5 - 2 = 3: the
  // point goes after the third digit.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // A whole number below 10^16 is written out with ".0", so it still reads as a float: 1e15 has k
  // = 15 and kk = 16 and gets fifteen zeros, while 1e16 has kk = 17 and stays "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    // 0.00001 has kk = -4 and gets four zeros before its digit; 0.000001 has kk = -5 and is
    // written as "1e-6" by the next branch.
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::u64:
      return fmt::format("integer `{}`", u);
    case Kind::i64:
      return fmt::format("integer `{}`", i);
    case Kind::f64:
      return fmt::format("floating point `{}`", format_f64(f));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::integer(std::int64_t v) {
  // The longest value, the lowest int64, takes 20 characters, so the conversion cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  // JSON has no form for infinity or NaN, and the names format_f64 gives them would make the
  // output invalid.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  out_ += format_f64(v);
}

namespace {

// Whether any of the eight bytes of `x` is a control character, '"' or '\\' (exact, not only a
// hint: each test below is true only when some byte matches).
constexpr bool needs_escape(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // The subtraction borrows into a byte's top bit when the byte is zero; `~y` drops the bytes
  // whose top bit was set already.
  auto has_zero = [](std::uint64_t y) { return ((y - ones) & ~y & highs) != 0; };
  // XOR with a repeated character turns each matching byte into zero. A borrow can also mark the
  // byte above a match, so the answer holds for the whole word but does not tell which byte
  // matched.
  return ((x - ones * 0x20) & ~x & highs) != 0 || has_zero(x ^ (ones * '"')) || has_zero(x ^ (ones * '\\'));
}

#if defined(__SSE2__)
// One bit for each of the 16 bytes at `p` that must be escaped in a string: a control character,
// '"' or '\\'.
int escape_mask(const char* p) {
  // The load takes any alignment, as `p` may point anywhere inside a string.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Control characters: an unsigned x <= 0x1F is min(x, 0x1F) == x.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
}
#endif

// The index of the first byte of `v` from `i` on that must be escaped, or v.size().
std::size_t next_escape(std::string_view v, std::size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= v.size(); i += 16) {
    const int mask = escape_mask(v.data() + i);
    // Bit 0 stands for the first byte, so the count of trailing zeros is the offset of the first
    // match. The builtin has no defined result for 0, hence the test before it.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    // The word only tells that a match is in it; the loop below finds the byte.
    if (needs_escape(x)) break;
  }
  // Also handles the last bytes, fewer than eight, that fill no block.
  for (; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}

// JSON's whitespace between tokens.
constexpr bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// How many bytes from `p` on (of `n`) are plain ASCII in a string, counted in blocks (the
// count may stop short of the first other byte): none a quote, a backslash, a control character
// or above 0x7F.
std::size_t plain_ascii_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    // The bytes above 0x7F are those with their top bit set.
    const int mask = escape_mask(p + i) | _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  // A tail of fewer than eight bytes is not counted, and a block with another byte in it ends the
  // count at the block's start. skip_plain goes on byte by byte from there.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    if ((x & 0x8080808080808080ULL) != 0 || needs_escape(x)) break;
  }
  return i;
}

}  // namespace

void Writer::string(std::string_view v) {
  out_ += '"';
  string_content(v);
  out_ += '"';
}

// Writes no quotes itself. Runs that need no escape are copied whole: for a"b the run "a" is
// appended, then the escaped quote, and "b" by the append after the loop.
void Writer::string_content(std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t start = 0;
  for (std::size_t i = next_escape(v, 0); i < v.size(); i = next_escape(v, i + 1)) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    out_.append(v.data() + start, i - start);
    // Everything before `start` has been written or replaced by an escape. This must hold on each
    // turn, or bytes would be lost or doubled.
    start = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 0xF];
    }
  }
  out_.append(v.data() + start, v.size() - start);
}

// One body for both tree types: ordered_json gives its members in the order of insertion,
// nlohmann::json sorted by key. The recursion goes as deep as the tree is nested.
template <class J>
void Writer::write_tree(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      null();
      break;
    case nlohmann::json::value_t::boolean:
      boolean(v.template get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      integer(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      uinteger(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      number(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      string(v.template get_ref<const std::string&>());
      break;
    // JSON has no binary type, so the bytes are dropped and null keeps the place in the array or
    // object.
    case nlohmann::json::value_t::binary:
      null();
      break;
    case nlohmann::json::value_t::array: {
      out_ += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out_ += ',';
        first = false;
        write_tree(item);
      }
      out_ += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out_ += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out_ += ',';
        first = false;
        key(it.key());
        write_tree(it.value());
      }
      out_ += '}';
      break;
    }
  }
}

void Writer::value(const ordered_json& v) { write_tree(v); }
void Writer::value(const nlohmann::json& v) { write_tree(v); }

// ---------------------------------------------------------------------------------------------
// Reader: positions and errors

Error Reader::make_error(Category c, std::string message, std::size_t at) const {
  Error e;
  e.category = c;
  e.message = std::move(message);
  // Taken at the moment of failure, while the segments of the enclosing values are still pushed.
  e.path = path();
  if (positions_) {
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    e.line = line;
    e.column = at - line_start;
  }
  return e;
}

// For a failure at a byte already taken: index_ is one past it, which is its column counted from
// 1.
void Reader::fail_here(Category c, std::string message) const {
  throw DecodeFailure(make_error(c, std::move(message), index_));
}

// For a failure at a byte seen but not taken, hence the + 1. At the end of the text there is no
// such byte, and the cap keeps the position at the text's length.
void Reader::fail_at_peek(Category c, std::string message) const {
  throw DecodeFailure(make_error(c, std::move(message), std::min(text_.size(), index_ + 1)));
}

void FieldPath::push_deep(const Segment& s) {
  deep_.push_back(s);
  ++size_;
}

// A dot goes before a key unless it comes first, and never before an index: key "a", index 2, key
// "b" gives "a[2].b".
std::string FieldPath::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < size_; ++i) {
    const Segment& seg = at(i);
    if (seg.is_index) {
      out += '[';
      out += std::to_string(seg.index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += seg.key;
    }
  }
  return out;
}

// Takes the whitespace but not the byte it returns, so calling it again gives the same answer. The
// unsigned cast keeps a byte 0xFF apart from the -1 that means the end.
int Reader::peek_ws() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (is_json_space(c)) {
      ++index_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

// Bounds the recursion of skip_value and read_any, which would otherwise use up the stack on
// deeply nested text. They call it before eating the bracket, so the error points at the bracket;
// each enter needs its leave.
void Reader::enter() {
  if (depth_ + 1 > kMaxDepth) fail_at_peek(Category::syntax, "recursion limit exceeded");
  ++depth_;
}

// Reads a scalar whole to name it in the message, so a malformed one fails with its own syntax
// error instead. For an array or object only the kind is named and nothing is eaten.
void Reader::invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"':
      found = "string " + debug_quote(parse_string());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        found = parse_number().describe();
      } else if (c < 0) {
        fail_at_peek(Category::syntax, std::string(kEofValue));
      } else {
        fail_at_peek(Category::syntax, "expected value");
      }
  }
  data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------------------------------------
// Reader: structure

bool Reader::next_key(bool& first, std::string& key) {
  std::string_view view;
  if (!next_key(first, view, key)) return false;
  if (view.data() != key.data()) key.assign(view);  // else the key was decoded into `key` itself
  return true;
}

// `first` must be true at the start of each object and is cleared here. False means a '}' was seen
// but left for end_object. The key may point into `scratch`, so it holds only until `scratch` is
// changed.
bool Reader::next_key(bool& first, std::string_view& key, std::string& scratch) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    // Past the first member a comma is required. A comma before the first member is not taken and
    // fails below as "key must be a string".
    if (!first) fail_at_peek(Category::syntax, "expected `,` or `}`");
  } else {
    fail_at_peek(Category::syntax, std::string(kEofObject));
  }
  first = false;
  if (c == '"') {
    key = parse_string_view(scratch);
    return true;
  }
  // Reached only after a comma, as a '}' without one returned at the top.
  if (c == '}') fail_at_peek(Category::syntax, "trailing comma");
  if (c < 0) fail_at_peek(Category::syntax, std::string(kEofValue));
  fail_at_peek(Category::syntax, "key must be a string");
}

void Reader::object_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) fail_at_peek(Category::syntax, std::string(kEofObject));
  fail_at_peek(Category::syntax, "expected `:`");
}

// Keeps to the same rules as next_key: `first` starts true, and the ']' is left for end_array. It
// does not check that a value follows, so "[,1]" passes here and fails in the value's reader.
bool Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) fail_at_peek(Category::syntax, "expected `,` or `]`");
  } else {
    fail_at_peek(Category::syntax, std::string(kEofList));
  }
  first = false;
  if (c == ']') fail_at_peek(Category::syntax, "trailing comma");
  if (c < 0) fail_at_peek(Category::syntax, std::string(kEofValue));
  return true;
}

// After next_key has given false the '}' is next. The other branches serve a caller that stops
// before the members are used up.
void Reader::end_object() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') fail_at_peek(Category::syntax, "trailing comma");
  if (c < 0) fail_at_peek(Category::syntax, std::string(kEofObject));
  fail_at_peek(Category::syntax, "trailing characters");
}

void Reader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    // The comma is eaten to see what follows it: a ']' makes it a trailing comma, anything else
    // means elements are left that the caller did not read.
    eat();
    if (peek_ws() == ']') fail_at_peek(Category::syntax, "trailing comma");
    fail_at_peek(Category::syntax, "trailing characters");
  }
  if (c < 0) fail_at_peek(Category::syntax, std::string(kEofList));
  fail_at_peek(Category::syntax, "trailing characters");
}

// Throws nothing: if another token is next, it stays where it is.
void Reader::end_object_quietly() {
  if (peek_ws() == '}') eat();
}

void Reader::end_array_quietly() {
  if (peek_ws() == ']') eat();
}

void Reader::end() {
  if (peek_ws() >= 0) {
    // What follows the value belongs to no field, so the error must not name one.
    path_.clear();
    fail_at_peek(Category::syntax, "trailing characters");
  }
}

// ---------------------------------------------------------------------------------------------
// Reader: scalars

void Reader::parse_ident(std::string_view rest) {
  // The caller has eaten the first letter. A wrong byte is taken before the failure, so the
  // position is that byte's. What follows the word is not checked: in "nullx" the x is left for
  // the next call to refuse.
  for (char expected : rest) {
    if (index_ >= text_.size()) fail_here(Category::syntax, std::string(kEofValue));
    char c = text_[index_++];
    if (c != expected) fail_here(Category::syntax, "expected ident");
  }
}

void Reader::parse_null() {
  eat();
  parse_ident("ull");
}

std::string Reader::parse_string() {
  eat();  // the opening quote
  std::string out;
  parse_string_into(out);
  return out;
}

// Appends to `out`; what it holds already is kept.
void Reader::parse_string(std::string& out) {
  eat();  // the opening quote
  parse_string_into(out);
}

// Without escapes the result points into the text and nothing is copied; otherwise it points into
// `scratch`. So it is valid only while both the text and `scratch` stay as they are.
std::string_view Reader::parse_string_view(std::string& scratch) {
  eat();  // the opening quote
  const std::size_t start = index_;
  skip_plain();
  if (index_ < text_.size() && text_[index_] == '"') {
    ++index_;
    // index_ is already past the closing quote, hence the - 1: for "ab" at the start of the text,
    // start is 1 and index_ is 4, which gives a length of 2.
    return text_.substr(start, index_ - 1 - start);
  }
  // An escape, a control character or the end: decoded (or failed) as parse_string does.
  scratch.assign(text_.data() + start, index_ - start);
  // Goes on from the byte where skip_plain stopped and appends, so the part copied above is not
  // scanned again.
  parse_string_into(scratch);
  return scratch;
}

// Moves past the bytes of a string that stand for themselves: none a quote, a backslash or a
// control character, UTF-8 sequences whole (fails at a byte that starts none).
void Reader::skip_plain() {
  const char* const bytes = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = index_;
  while (i < size) {
    // Plain ASCII bytes in blocks, then byte by byte.
    i += plain_ascii_prefix(bytes + i, size - i);
    if (i >= size) break;
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    // The block count may stop short of the first special byte, so a plain byte here is normal:
    // step over it and try blocks again.
    i += c < 0x80 ? 1 : utf8_length_at(i);
  }
  index_ = i;
}

std::size_t Reader::utf8_length_at(std::size_t i) {
  const std::size_t n = utf8_sequence_length(text_, i);
  if (n == 0) {
    // skip_plain has not stored its own index yet, so it is set here, one past the bad byte, for
    // fail_here to report that byte.
    index_ = i + 1;
    fail_here(Category::syntax, "invalid unicode code point");
  }
  return n;
}

// Starts after the opening quote and returns after the closing one. Each turn appends a plain run
// and then deals with the one byte that ended it: the quote, a backslash or a control character,
// which fails.
void Reader::parse_string_into(std::string& out) {
  while (true) {
    std::size_t start = index_;
    skip_plain();
    out.append(text_.data() + start, index_ - start);
    if (index_ >= text_.size()) fail_here(Category::syntax, std::string(kEofString));
    char c = text_[index_++];
    if (c == '"') return;
    if (c != '\\') fail_here(Category::syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    if (index_ >= text_.size()) fail_here(Category::syntax, std::string(kEofString));
    char e = text_[index_++];
    if (e == 'u') {
      parse_unicode_escape(out);
    } else if (auto c = json_short_escape(e)) {
      out += *c;
    } else {
      fail_here(Category::syntax, "invalid escape");
    }
  }
}

// Takes exactly four digits, the highest first: "00e9" gives 14 * 16 + 9 = 0xE9. With fewer than
// four bytes left it fails at the end of the text.
unsigned Reader::decode_hex4() {
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    fail_here(Category::syntax, std::string(kEofString));
  }
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (h < 0) fail_here(Category::syntax, "invalid escape");
    n = (n << 4) | static_cast<unsigned>(h);
  }
  return n;
}

void Reader::parse_unicode_escape(std::string& out) {
  unsigned n = decode_hex4();
  // 0xDC00 to 0xDFFF is only valid as the second half of a pair.
  if (n >= 0xDC00 && n <= 0xDFFF) fail_here(Category::syntax, "lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return;
  }
  if (index_ >= text_.size()) fail_here(Category::syntax, std::string(kEofString));
  if (text_[index_] != '\\') {
    ++index_;
    fail_here(Category::syntax, "unexpected end of hex escape");
  }
  ++index_;
  if (index_ >= text_.size()) fail_here(Category::syntax, std::string(kEofString));
  if (text_[index_] != 'u') {
    ++index_;
    fail_here(Category::syntax, "unexpected end of hex escape");
  }
  ++index_;
  unsigned n2 = decode_hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here(Category::syntax, "lone leading surrogate in hex escape");
  append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

Number Reader::parse_number() {
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  return parse_integer(positive);
}

Number Reader::parse_integer(bool positive) {
  // Goes back to the minus sign, so that the literal parse_float_tail converts has its sign.
  std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) fail_here(Category::syntax, std::string(kEofValue));
  int c = static_cast<unsigned char>(text_[index_++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    // A leading zero must stand alone: "0" and "0.5" are read, "01" fails.
    if (is_digit(peek())) fail_at_peek(Category::syntax, "invalid number");
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap silently: after
      // 1844674407370955161 a 5 still fits and gives the largest uint64, a 6 does not. The digits
      // after that are still eaten, and the value is then read as a float.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    fail_here(Category::syntax, "invalid number");
  }
  int next = peek();
  if (next == '.' || next == 'e' || next == 'E' || overflow) return parse_float_tail(positive, start);
  Number n;
  if (positive) {
    n.kind = Number::Kind::u64;
    n.u = significand;
  } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    n.kind = Number::Kind::i64;
    // Negated as unsigned, where wrapping is defined; negating 2^63 as a signed value would
    // overflow.
    n.i = static_cast<std::int64_t>(0 - significand);
    if (significand == 0) {
      // "-0" reads as the float -0.0, as the integer forms cannot hold its sign.
      n.kind = Number::Kind::f64;
      n.f = -0.0;
    }
  } else {
    n.kind = Number::Kind::f64;
    n.f = -static_cast<double>(significand);
  }
  return n;
}

Number Reader::parse_float_tail(bool positive, std::size_t start) {
  while (is_digit(peek())) eat();
  if (peek() == '.') {
    eat();
    // A point needs a digit after it: "1." at the end of the text fails as cut off, "1.x" as an
    // invalid number.
    if (!is_digit(peek())) {
      if (peek() >= 0) fail_at_peek(Category::syntax, "invalid number");
      fail_at_peek(Category::syntax, std::string(kEofValue));
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (index_ >= text_.size()) fail_here(Category::syntax, std::string(kEofValue));
    if (!is_digit(peek())) {
      eat();
      fail_here(Category::syntax, "invalid number");
    }
    while (is_digit(peek())) eat();
  }
  // strtod needs a terminating NUL, which a piece of the text does not have, hence the copy. The
  // grammar is already checked, so its end pointer is not needed.
  std::string literal(text_.substr(start, index_ - start));
  Number n;
  n.kind = Number::Kind::f64;
  n.f = std::strtod(literal.c_str(), nullptr);
  // "1e400" overflows to infinity and is refused; a number too small for a double, such as
  // "1e-400", is accepted as what strtod gives.
  if (!std::isfinite(n.f)) fail_here(Category::syntax, "number out of range");
  (void)positive;
  return n;
}

// Checks the value as strictly as read_any does but builds no tree. The path is kept up to date
// all the same, so an error inside a skipped value names its place.
void Reader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case '"': {
      std::string scratch;
      (void)parse_string_view(scratch);
      return;
    }
    case '[': {
      enter();
      eat();
      bool first = true;
      std::size_t i = 0;
      while (next_element(first)) {
        push_index(i++);
        skip_value();
        pop();
      }
      leave();
      end_array();
      return;
    }
    case '{': {
      enter();
      eat();
      bool first = true;
      // Each level has its own buffer, so reading nested keys cannot overwrite the key this level
      // has on the path.
      std::string scratch;
      std::string_view key;
      while (next_key(first, key, scratch)) {
        object_colon();
        push_key(key);
        skip_value();
        pop();
      }
      leave();
      end_object();
      return;
    }
    default:
      // Scalars other than strings make no allocation; read_any has their failures.
      (void)read_any();
  }
}

// Looks only at the first member and moves nothing, so the object can still be read in full
// afterwards. The index must already be at the '{', as whitespace before it is not skipped. For
// {"kind":"a"} and the key "kind" it gives "a"; anything unexpected, malformed text included,
// gives nothing and not an error.
std::optional<std::string_view> Reader::peek_leading_string(std::string_view key) const {
  std::size_t i = index_;
  auto skip_ws = [&] {
    while (i < text_.size() && is_json_space(text_[i])) ++i;
  };
  auto byte_is = [&](char c) { return i < text_.size() && text_[i] == c; };
  // A string of plain ASCII bytes, eaten with its quotes; none for any other string.
  auto plain_string = [&]() -> std::optional<std::string_view> {
    if (!byte_is('"')) return std::nullopt;
    const std::size_t start = ++i;
    for (; i < text_.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      // The length uses `i` at the closing quote; the increment then moves past it for the next
      // step.
      if (c == '"') return text_.substr(start, i++ - start);
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
  };
  if (!byte_is('{')) return std::nullopt;
  ++i;
  skip_ws();
  // An empty optional differs from any key, so a first key that is not plain ends the look here.
  if (plain_string() != key) return std::nullopt;
  skip_ws();
  if (!byte_is(':')) return std::nullopt;
  ++i;
  skip_ws();
  return plain_string();
}

// Reads any value into a tree, leaving the index right after it; whitespace or text that follows
// is for the caller, or for end, to handle.
ordered_json Reader::read_any() {
  int c = peek_ws();
  switch (c) {
    // The failure throws, so control does not run on into the next case.
    case -1:
      fail_at_peek(Category::syntax, std::string(kEofValue));
    case 'n':
      parse_null();
      return nullptr;
    case 't':
      eat();
      parse_ident("rue");
      return true;
    case 'f':
      eat();
      parse_ident("alse");
      return false;
    case '"':
      return parse_string();
    case '[': {
      enter();
      eat();
      ordered_json arr = ordered_json::array();
      bool first = true;
      std::size_t i = 0;
      while (next_element(first)) {
        push_index(i++);
        arr.push_back(read_any());
        pop();
      }
      leave();
      end_array();
      return arr;
    }
    case '{': {
      enter();
      eat();
      ordered_json obj = ordered_json::object();
      bool first = true;
      std::string key;
      while (next_key(first, key)) {
        object_colon();
        push_key(key);
        // A repeated key replaces the earlier value but keeps its first place: {"a":1,"b":2,"a":3}
        // gives a = 3, then b = 2.
        obj[key] = read_any();
        pop();
      }
      leave();
      end_object();
      return obj;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n = parse_number();
        // Each kind keeps its own type in the tree, so write_tree picks the matching writer: 5 is
        // stored as unsigned, -5 as signed and 5.0 as a float.
        switch (n.kind) {
          case Number::Kind::u64:
            return n.u;
          case Number::Kind::i64:
            return n.i;
          case Number::Kind::f64:
            return n.f;
        }
      }
      fail_at_peek(Category::syntax, "expected value");
  }
}

}  // namespace zub::json

#include "common/json_codec.hpp"

namespace zub::json {

// Words the list by its length: `a`, then `a` or `b`, and from three names on: one of `a`, `b`,
// `c`.
std::string enum_expected(const std::string_view* names, std::size_t count) {
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Reads text of no fixed shape; a failure comes back as the Error in the result.
Expected<ordered_json, Error> parse(std::string_view text) { return decode<ordered_json>(text); }

}  // namespace zub::json
