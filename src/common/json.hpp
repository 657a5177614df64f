// Strict JSON reading and compact JSON writing for the system's records.
//
// `Writer` appends compact JSON to a string: keys in the order the caller writes them,
// non-ASCII text as raw UTF-8, non-finite numbers as null, floats in their shortest
// round-trip form ("2.0", "1e-7").
//
// `Reader` is a pull parser over one text. It tracks the byte position and the path of the
// value being read, and reports failures as `json::Error` with the texts API clients see
// ("invalid type: integer `5`, expected a string at line 1 column 11"). It throws
// `DecodeFailure` internally; the entry points in json_codec.hpp turn that into a value.
// Neither class is thread-safe; each instance belongs to one caller.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zub::json {

using ordered_json = nlohmann::ordered_json;

enum class Category {
  data,    // well-formed JSON that does not fit the record
  syntax,  // malformed JSON, early end, trailing characters
};

struct Error {
  Category category = Category::data;
  std::string message;   // e.g. "missing field `title`"
  std::string path;      // e.g. "tag_ids[2]"; empty at the top level
  std::size_t line = 0;  // 0 when the error has no position
  std::size_t column = 0;

  bool is_syntax() const { return category == Category::syntax; }
  // "path: message at line L column C"; the path part is left out when empty or only "?",
  // the position part when line is 0.
  std::string to_string() const;
  // The message with its position, without the path.
  std::string message_with_position() const;
};

class DecodeFailure : public std::exception {
 public:
  explicit DecodeFailure(Error e) : error(std::move(e)) {}
  const char* what() const noexcept override { return error.message.c_str(); }
  Error error;
};

// The value under `key` when `value` is an object holding it (JSON null included); else null.
template <class J>
const J* member(const J& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The text under `key` when `value` is an object holding a string there; else null.
template <class J>
const std::string* string_member(const J& value, std::string_view key) {
  const J* v = member(value, key);
  return v && v->is_string() ? &v->template get_ref<const std::string&>() : nullptr;
}

// The path of the value being read while decoding a document, shown in errors as
// "todos[2].status" (empty at the top level). Used by the JSON and the YAML readers. A key is
// kept as a view: its text must stay alive until its pop (a reader pushes a key it holds
// while it reads that key's value). The first levels are kept without allocating.
class FieldPath {
 public:
  void push_key(std::string_view key) {
    if (size_ >= kInline) return push_deep(Segment{key, 0, false});
    Segment& s = shallow_[size_++];
    s.key = key;
    s.is_index = false;
  }
  void push_index(std::size_t i) {
    if (size_ >= kInline) return push_deep(Segment{{}, i, true});
    Segment& s = shallow_[size_++];
    s.index = i;
    s.is_index = true;
  }
  void pop() {
    --size_;
    if (size_ >= kInline) deep_.pop_back();
  }
  void clear() {
    size_ = 0;
    deep_.clear();
  }
  std::string to_string() const;

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  static constexpr std::size_t kInline = 16;

  void push_deep(const Segment& s);
  const Segment& at(std::size_t i) const { return i < kInline ? shallow_[i] : deep_[i - kInline]; }

  std::array<Segment, kInline> shallow_;  // segments 0 .. kInline-1
  std::vector<Segment> deep_;             // the segments below them
  std::size_t size_ = 0;
};

// Shortest text that reads back as the same double, in the JSON form used throughout
// ("1500.0", "0.001", "1e-7", "1.8446744073709552e19"); "inf", "-inf" and "NaN" for values
// that are not finite (which JSON cannot hold: writers put null there instead).
std::string format_f64(double value);

// Text quoted and escaped the way error messages show strings: "a\"b\n".
std::string debug_quote(std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void number(double v);  // null when not finite
  void string(std::string_view v);
  // The inside of string(v), without the quotes. A text escaped in parts gives the same bytes as
  // the text escaped whole (each byte is escaped on its own).
  void string_content(std::string_view v);
  void key(std::string_view k) {
    string(k);
    out_ += ':';
  }
  void raw(std::string_view text) { out_ += text; }
  void value(const ordered_json& v);
  void value(const nlohmann::json& v);

  std::string& out() { return out_; }

 private:
  template <class J>
  void write_tree(const J& v);
  std::string& out_;
};

struct Number {
  enum class Kind { u64, i64, f64 } kind = Kind::u64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // "integer `5`", "floating point `1.5`"
  std::string describe() const;
};

class Reader {
 public:
  // With `positions` false, errors carry no line and column (decoding a value tree).
  explicit Reader(std::string_view text, bool positions = true) : text_(text), positions_(positions) {}

  // --- bytes ---
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  int peek_ws();  // skips space, tab, LF, CR; returns the next byte or -1 at the end
  void eat() { ++index_; }
  std::size_t index() const { return index_; }
  std::string_view text() const { return text_; }

  // --- errors; each throws DecodeFailure ---
  [[noreturn]] void fail_here(Category c, std::string message) const;     // at the bytes consumed so far
  [[noreturn]] void fail_at_peek(Category c, std::string message) const;  // at the next byte
  [[noreturn]] void data_error(std::string message) const { fail_here(Category::data, std::move(message)); }
  // Reads the value ahead to describe it and fails with "invalid type: U, expected E".
  [[noreturn]] void invalid_type(std::string_view expected);

  // --- path of the value being read ---
  void push_key(std::string_view key) { path_.push_key(key); }
  void push_index(std::size_t i) { path_.push_index(i); }
  void pop() { path_.pop(); }
  std::string path() const { return path_.to_string(); }

  // --- nesting ---
  void enter();  // before eating '[' or '{'; fails beyond the nesting limit
  void leave() { --depth_; }

  // --- structure ---
  // After '{' was eaten: the next key, or false at '}' (not eaten). `first` tracks commas.
  bool next_key(bool& first, std::string& key);
  // The same, the key as a view: into the text when the key holds no escape, else into
  // `scratch` (so valid until `scratch` changes).
  bool next_key(bool& first, std::string_view& key, std::string& scratch);
  void object_colon();
  // After '[' was eaten: true when an element follows, false at ']' (not eaten).
  bool next_element(bool& first);
  void end_object();  // expects '}'
  void end_array();   // expects ']'
  // Consumes the closing bracket when it is next; used before reporting a record-level error.
  void end_object_quietly();
  void end_array_quietly();
  void end();  // only whitespace may follow the document

  // --- scalars ---
  std::string parse_string();           // the next byte is '"'
  void parse_string(std::string& out);  // the same, appended to `out`
  // The same as a view: into the text when the string holds no escape, else into `scratch`.
  std::string_view parse_string_view(std::string& scratch);
  Number parse_number();                    // the next byte is '-' or a digit
  void parse_ident(std::string_view rest);  // after its first letter was eaten
  void parse_null();                        // the next byte is 'n'
  void skip_value();                        // reads the value as read_any does (the same failures), keeping nothing
  ordered_json read_any();

  // --- looking ahead ---
  // When the next byte opens an object whose first key is `key` and whose first value is a
  // string, both written without escapes and with ASCII bytes only, that value; else none.
  // The reader does not move and nothing is checked beyond those bytes: a quick look at a tag
  // that usually comes first, none meaning only that the object must be read the full way.
  std::optional<std::string_view> peek_leading_string(std::string_view key) const;

  static constexpr int kMaxDepth = 128;

 private:
  Error make_error(Category c, std::string message, std::size_t at) const;
  Number parse_integer(bool positive);
  Number parse_float_tail(bool positive, std::size_t start);
  void skip_plain();
  // The length of the UTF-8 sequence at byte `i` of a string; fails when none starts there.
  std::size_t utf8_length_at(std::size_t i);
  void parse_string_into(std::string& out);
  void parse_unicode_escape(std::string& out);
  unsigned decode_hex4();

  std::string_view text_;
  std::size_t index_ = 0;
  int depth_ = 0;
  bool positions_;
  FieldPath path_;
};

}  // namespace zub::json
