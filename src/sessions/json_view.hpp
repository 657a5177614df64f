// A fast, allocation-free view of one JSON text for the session readers, which read gigabytes of
// transcript lines and need only a handful of keys from each.
//
// `JsonView::parse` checks the whole text once: one JSON value with optional white space around
// it, strict RFC 8259 grammar (escapes, surrogate pairs, numbers, no control characters in
// strings), well-formed UTF-8, nesting at most 128 deep. Member and element
// access then walks the checked text without building a tree; object members with the same key
// resolve to the last one, as a map built from the text would. Views point into the caller's
// text and live no longer than it. Plain values; thread-safe as long as the text is not changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zub::session {

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

class JsonView {
 public:
  JsonView() = default;

  // The one JSON value of `text`, or none when the text is not exactly one valid value.
  static std::optional<JsonView> parse(std::string_view text);
  // The same, and `utf8` tells whether the text is well-formed UTF-8 (whatever the answer), in
  // the same pass for text that is JSON.
  static std::optional<JsonView> parse_line(std::string_view text, bool& utf8);

  JsonKind kind() const { return kind_; }
  bool is_object() const { return kind_ == JsonKind::object; }
  bool is_array() const { return kind_ == JsonKind::array; }
  bool is_string() const { return kind_ == JsonKind::string; }
  // The value's own text, quotes and brackets included.
  std::string_view raw() const { return raw_; }

  // The member `key` of an object (the last one when the key repeats); none when this is not an
  // object or has no such member.
  std::optional<JsonView> get(std::string_view key) const;
  // Several members in one walk: out[i] receives the member keys[i] (left as it is when absent).
  void get_many(std::initializer_list<std::string_view> keys, std::optional<JsonView>* out) const;

  // The decoded text of a string; none for other kinds.
  std::optional<std::string> as_string() const;
  // True when this is a string whose decoded text equals `text`.
  bool string_equals(std::string_view text) const;
  // An integer written without sign, fraction or exponent that fits 64 bits; none otherwise
  // (negative numbers, 1.0, 1e3 and numbers beyond 2^64-1 are not unsigned integers).
  std::optional<std::uint64_t> as_u64() const;

  // Calls f(JsonView) for every element of an array, in order; nothing for other kinds.
  template <class F>
  void for_each_element(F&& f) const {
    if (kind_ != JsonKind::array) return;
    std::size_t i = 1;
    skip_ws(i);
    if (raw_[i] == ']') return;
    for (;;) {
      JsonView element = value_at(i);
      f(element);
      skip_ws(i);
      if (raw_[i] == ',') {
        ++i;
        skip_ws(i);
        continue;
      }
      return;
    }
  }
  // Number of elements of an array; 0 for other kinds.
  std::size_t array_size() const;

 private:
  JsonView(std::string_view raw, JsonKind kind) : raw_(raw), kind_(kind) {}
  void skip_ws(std::size_t& i) const;
  // The value that starts at raw_[i]; moves i past it. raw_ has been checked.
  JsonView value_at(std::size_t& i) const;

  std::string_view raw_;
  JsonKind kind_ = JsonKind::null;
};

// The decoded text of an optional member that is a string; none otherwise.
inline std::optional<std::string> text_of(const std::optional<JsonView>& v) {
  if (!v) return std::nullopt;
  return v->as_string();
}

}  // namespace zub::session
