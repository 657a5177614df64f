// Typed JSON reading and writing, driven by one description per record.
//
// A record declares its fields once:
//
//   template <> struct json::Describe<Tag> {
//     static constexpr std::string_view name = "Tag";
//     static constexpr auto fields = std::make_tuple(
//         json::field("id", &Tag::id), json::field("name", &Tag::name),
//         json::field("color", &Tag::color, json::kOmitIfAbsent | json::kDefault));
//   };
//
// and `json::encode`, `json::decode`, `json::decode_value` and `json::to_tree` follow:
// - writing: compact, keys in declaration order, an absent optional as null unless the field
//   is marked kOmitIfAbsent;
// - reading: an object (unknown keys skipped, a repeated key refused, the first missing
//   required key in declaration order reported) or an array of the values in declaration
//   order (fields marked kDefault may be missing at its end). A missing optional is absent;
//   a missing kDefault field keeps the value of a default-constructed record.
// Enumerations declare `EnumDescribe<E>::names` (texts in member order).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "common/json.hpp"

namespace zub::json {

inline constexpr unsigned kOmitIfAbsent = 1;  // leave the key out when the optional is absent
inline constexpr unsigned kDefault = 2;       // missing reads as the default-constructed value

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = 0) {
  return {name, member, flags};
}

template <class T>
struct Describe;  // records specialise this

template <class E>
struct EnumDescribe;  // enumerations specialise this: names[i] is the text of member i

template <class T, class = void>
struct Codec;

template <class T>
concept Record = requires {
  Describe<T>::fields;
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  EnumDescribe<E>::names;
};

// Codecs that can also read a value in place (`Codec<T>::read_into`), so it is not made aside
// and moved there: strings, lists and optionals (each as an assignment of `read`), and records
// (into a default-constructed record only).
template <class T>
concept ReadsInPlace = requires(Reader& r, T& v) {
  Codec<T>::read_into(r, v);
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Field reflection over a description D (anything with a `fields` tuple), shared with the YAML
// codec.

template <class D>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(D::fields)>>;

// Calls fn(field) for the field with the given index.
template <class D, class Fn>
void with_field(std::size_t index, Fn&& fn) {
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? fn(f) : void()), ...); }, D::fields);
}

// The index of the field named `key`; field_count<D> when there is none.
template <class D>
std::size_t find_field(std::string_view key) {
  constexpr std::size_t n = field_count<D>;
  std::size_t found = n;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((found = (found == n && f.name == key) ? i : found, ++i), ...); }, D::fields);
  return found;
}

// ---------------------------------------------------------------------------------------------
// Scalars

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else
    return "u64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expecting() { return integer_name<T>(); }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.integer(v);
    else
      w.uinteger(v);
  }
  static T read(Reader& r) {
    int c = r.peek_ws();
    if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expecting());
    Number n = r.parse_number();
    switch (n.kind) {
      case Number::Kind::u64:
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
        return static_cast<T>(n.u);
      case Number::Kind::i64:
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) break;
        if (n.i >= 0 && static_cast<std::uint64_t>(n.i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          break;
        return static_cast<T>(n.i);
      case Number::Kind::f64:
        r.data_error("invalid type: " + n.describe() + ", expected " + std::string(expecting()));
    }
    r.data_error("invalid value: " + n.describe() + ", expected " + std::string(expecting()));
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting() { return "f64"; }
  static void write(Writer& w, double v) { w.number(v); }
  static double read(Reader& r) {
    int c = r.peek_ws();
    if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expecting());
    Number n = r.parse_number();
    switch (n.kind) {
      case Number::Kind::u64:
        return static_cast<double>(n.u);
      case Number::Kind::i64:
        return static_cast<double>(n.i);
      case Number::Kind::f64:
        return n.f;
    }
    return 0;
  }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting() { return "a boolean"; }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Reader& r) {
    int c = r.peek_ws();
    if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
    if (c == 't') {
      r.eat();
      r.parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      r.eat();
      r.parse_ident("alse");
      return false;
    }
    r.invalid_type(expecting());
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting() { return "a string"; }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static std::string read(Reader& r) {
    std::string out;
    read_into(r, out);
    return out;
  }
  // As `out = read(r)`.
  static void read_into(Reader& r, std::string& out) {
    int c = r.peek_ws();
    if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
    if (c != '"') r.invalid_type(expecting());
    out.clear();
    r.parse_string(out);
  }
};

// Any JSON value, passed through unchanged.
template <>
struct Codec<ordered_json> {
  static constexpr std::string_view expecting() { return "any valid JSON value"; }
  static void write(Writer& w, const ordered_json& v) { w.value(v); }
  static ordered_json read(Reader& r) { return r.read_any(); }
};

// ---------------------------------------------------------------------------------------------
// Optional and lists

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting() { return Codec<T>::expecting(); }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static std::optional<T> read(Reader& r) {
    if (r.peek_ws() == 'n') {
      r.parse_null();
      return std::nullopt;
    }
    return Codec<T>::read(r);
  }
  // As `out = read(r)`.
  static void read_into(Reader& r, std::optional<T>& out) requires ReadsInPlace<T> {
    if (r.peek_ws() == 'n') {
      r.parse_null();
      out.reset();
      return;
    }
    Codec<T>::read_into(r, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting() { return "a sequence"; }
  static void write(Writer& w, const std::vector<T>& v) {
    w.raw("[");
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.raw(",");
      first = false;
      Codec<T>::write(w, item);
    }
    w.raw("]");
  }
  static std::vector<T> read(Reader& r) {
    std::vector<T> out;
    read_into(r, out);
    return out;
  }
  // As `out = read(r)`.
  static void read_into(Reader& r, std::vector<T>& out) {
    int c = r.peek_ws();
    if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
    if (c != '[') r.invalid_type(expecting());
    r.enter();
    r.eat();
    out.clear();
    bool first = true;
    while (r.next_element(first)) {
      r.push_index(out.size());
      if constexpr (ReadsInPlace<T>)
        Codec<T>::read_into(r, out.emplace_back());
      else
        out.push_back(Codec<T>::read(r));
      r.pop();
    }
    r.leave();
    r.end_array();
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations: a string holding one of the texts, or {"text": null}

std::string enum_expected(const std::string_view* names, std::size_t count);

template <DescribedEnum E>
std::string_view to_text(E value) {
  return EnumDescribe<E>::names[static_cast<std::size_t>(value)];
}

template <DescribedEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  const auto& names = EnumDescribe<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <DescribedEnum E>
struct Codec<E> {
  static void write(Writer& w, E v) { w.string(to_text(v)); }
  static E read(Reader& r) {
    int c = r.peek_ws();
    if (c == '"') return variant(r);
    if (c == '{') {
      r.enter();
      r.eat();
      if (r.peek_ws() != '"') {
        if (r.peek_ws() < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
        r.invalid_type("variant identifier");
      }
      E value = variant(r);
      r.object_colon();
      if (r.peek_ws() == 'n') {
        r.parse_null();
      } else {
        if (r.peek_ws() < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
        r.invalid_type("unit");
      }
      r.leave();
      int end = r.peek_ws();
      if (end == '}') {
        r.eat();
        return value;
      }
      if (end < 0) r.fail_here(Category::syntax, "EOF while parsing an object");
      r.fail_here(Category::syntax, "expected value");
    }
    if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
    r.fail_at_peek(Category::syntax, "expected value");
  }

 private:
  static E variant(Reader& r) {
    std::string text = r.parse_string();
    if (auto v = enum_from_text<E>(text)) return *v;
    const auto& names = EnumDescribe<E>::names;
    r.data_error("unknown variant `" + text + "`, expected " + enum_expected(names.data(), names.size()));
  }
};

// ---------------------------------------------------------------------------------------------
// Records

template <Record T>
struct Codec<T> {
  using D = Describe<T>;
  static constexpr std::size_t N = field_count<D>;

  static std::string expecting() { return "struct " + std::string(D::name); }

  static void write(Writer& w, const T& v) {
    w.raw("{");
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(v.*(f.member))>;
                const M& value = v.*(f.member);
                if constexpr (is_optional<M>::value) {
                  if ((f.flags & kOmitIfAbsent) && !value) return;
                }
                if (!first) w.raw(",");
                first = false;
                w.key(f.name);
                Codec<M>::write(w, value);
              }(),
              ...);
        },
        D::fields);
    w.raw("}");
  }

  static T read(Reader& r) {
    T out{};
    read_into(r, out);
    return out;
  }

  // As read, into `out`, which must hold a default-constructed record: a record that is a list's
  // element, an optional's value or a variant's alternative is read in its place.
  static void read_into(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
    if (c == '{') return read_object(r, out);
    if (c == '[') return read_array(r, out);
    r.invalid_type(expecting());
  }

  // Number of array values needed: up to the last field that has no default.
  static constexpr std::size_t required_in_array() {
    std::size_t need = 0;
    std::size_t i = 0;
    std::apply([&](const auto&... f) { ((++i, need = (f.flags & kDefault) ? need : i), ...); }, D::fields);
    return need;
  }

 private:
  // Strings, lists and optionals are read in place. A record is read aside and moved: read_into
  // needs a default-constructed record, and T's own default for the member may differ from it.
  template <class F>
  static void read_field(Reader& r, T& out, const F& f) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if constexpr (ReadsInPlace<M> && !Record<M>)
      Codec<M>::read_into(r, out.*(f.member));
    else
      out.*(f.member) = Codec<M>::read(r);
  }

  static std::string length_error(std::size_t got) {
    return "invalid length " + std::to_string(got) + ", expected struct " + std::string(D::name) + " with " +
           std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  static void read_object(Reader& r, T& out) {
    r.enter();
    r.eat();
    std::array<bool, N> seen{};
    std::string pending;
    bool first = true;
    std::string scratch;  // a key that holds escapes, decoded
    std::string_view key;
    while (r.next_key(first, key, scratch)) {
      std::size_t index = find_field<D>(key);
      if (index == N) {
        r.object_colon();
        r.push_key(key);
        r.skip_value();
        r.pop();
        continue;
      }
      if (seen[index]) {
        pending = "duplicate field `" + std::string(key) + "`";
        break;
      }
      seen[index] = true;
      r.object_colon();
      r.push_key(key);
      with_field<D>(index, [&](const auto& f) { read_field(r, out, f); });
      r.pop();
    }
    if (pending.empty()) {
      std::size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                  bool missing = !seen[i++];
                  if (!missing || !pending.empty()) return;
                  if constexpr (is_optional<M>::value) {
                    if (!(f.flags & kDefault)) out.*(f.member) = std::nullopt;
                  } else {
                    if (!(f.flags & kDefault)) pending = "missing field `" + std::string(f.name) + "`";
                  }
                }(),
                ...);
          },
          D::fields);
    }
    r.leave();
    if (!pending.empty()) {
      r.end_object_quietly();
      r.data_error(pending);
    }
    r.end_object();
  }

  static void read_array(Reader& r, T& out) {
    r.enter();
    r.eat();
    bool first = true;
    std::size_t count = 0;
    bool ended = false;
    std::string pending;
    constexpr std::size_t need = required_in_array();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!pending.empty()) return;
                if (!ended && r.next_element(first)) {
                  r.push_index(count);
                  read_field(r, out, f);
                  r.pop();
                  ++count;
                  return;
                }
                ended = true;
                if (count < need) pending = length_error(count);
              }(),
              ...);
        },
        D::fields);
    r.leave();
    if (!pending.empty()) {
      r.end_array_quietly();
      r.data_error(pending);
    }
    r.end_array();
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points

// Reads one whole document: only whitespace may follow the value.
template <class T>
Expected<T, Error> decode(std::string_view text) {
  Reader r(text);
  try {
    T value = Codec<T>::read(r);
    r.end();
    return value;
  } catch (DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
}

// Reads from a value tree: the same rules and messages, without positions.
template <class T, class J>
Expected<T, Error> decode_value(const J& tree) {
  std::string text;
  Writer w(text);
  w.value(tree);
  Reader r(text, /*positions=*/false);
  try {
    return Codec<T>::read(r);
  } catch (DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
}

template <class T>
void encode_to(std::string& out, const T& value) {
  Writer w(out);
  Codec<T>::write(w, value);
}

template <class T>
std::string encode(const T& value) {
  std::string out;
  encode_to(out, value);
  return out;
}

// The value tree of the command-line client: keys of every object sorted by name.
template <class T>
nlohmann::json to_tree(const T& value) {
  return nlohmann::json::parse(encode(value));
}

// Parses text into an ordered tree with this reader's rules and messages.
Expected<ordered_json, Error> parse(std::string_view text);

}  // namespace zub::json
