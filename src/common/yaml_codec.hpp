// Typed YAML reading and writing of records, driven by the same field descriptions as the JSON
// codec (json::Describe<T>, or yaml::Describe<T> where the YAML form has other keys).
//
// Reading takes a loaded node tree (common/yaml.hpp):
// - a record is a mapping, or an empty value read as a mapping without keys; keys are matched
//   exactly, unknown keys are skipped with their values, a key met twice fails as soon as it is
//   met, and after the mapping the first missing required key in declaration order fails; a
//   missing optional is absent and a missing kDefault field keeps the default-constructed value;
// - a text takes any scalar's characters as written; an optional value is absent for a plain
//   null word or an empty value; a boolean takes only an unquoted true/True/TRUE/false/False/FALSE;
//   an integer takes only an unquoted integer within its type's range; a list takes a sequence or
//   an empty value; an enumeration takes one of its texts exactly.
// Failures carry the path of the offending value ("todos[2].status") and its position.
//
// Writing gives one block-style document: every key in declaration order (fields marked
// kNotWritten left out, and absent optionals marked kWrittenWhenSet), an absent optional as null, an empty list as [],
// texts in the style of yaml::text_style. Stateless; safe to use from any thread.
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

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "common/yaml.hpp"

namespace zub::yaml {

inline constexpr unsigned kNotWritten = 8;       // read from YAML, never written
inline constexpr unsigned kWrittenWhenSet = 16;  // an optional written only when it holds a value

template <class T>
struct Describe;  // records whose YAML keys differ from their JSON keys specialise this

template <class T>
concept OwnRecord = requires {
  Describe<T>::fields;
};

template <class T>
concept Record = OwnRecord<T> || json::Record<T>;

template <class T>
using DescriptionOf = std::conditional_t<OwnRecord<T>, Describe<T>, json::Describe<T>>;

struct DecodeFailure {
  Error error;
};

// Path tracking and failures while reading one document.
class Decoder {
 public:
  void push_key(std::string_view key) { path_.push_key(key); }
  void push_index(std::size_t i) { path_.push_index(i); }
  void pop() { path_.pop(); }
  std::string path() const { return path_.to_string(); }

  [[noreturn]] void fail(const Node& at, std::string message) const;
  [[noreturn]] void invalid_type(const Node& at, std::string_view expected) const {
    fail(at, "invalid type: " + describe(at) + ", expected " + std::string(expected));
  }

 private:
  json::FieldPath path_;
};

template <class T, class = void>
struct Codec;

using json::is_optional;

template <>
struct Codec<std::string> {
  static std::string read(Decoder& d, const Node& n) {
    if (n.kind != NodeKind::scalar) d.invalid_type(n, "a string");
    return n.value;
  }
  static void write(Emitter& e, const std::string& v) { e.text(v); }
};

template <>
struct Codec<bool> {
  static bool read(Decoder& d, const Node& n) {
    if (n.untagged_plain()) {
      const std::string& v = n.value;
      if (v == "true" || v == "True" || v == "TRUE") return true;
      if (v == "false" || v == "False" || v == "FALSE") return false;
    }
    d.invalid_type(n, "a boolean");
  }
  static void write(Emitter& e, bool v) { e.scalar(v ? "true" : "false", ScalarStyle::plain); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(Decoder& d, const Node& n) {
    std::string_view expected = json::integer_name<T>();
    std::optional<ParsedInteger> parsed;
    if (n.untagged_plain()) parsed = parse_integer(n.value);
    if (!parsed) d.invalid_type(n, expected);
    std::uint64_t m = parsed->magnitude;
    if (m == 0) return 0;
    if (parsed->negative) {
      if constexpr (std::is_signed_v<T>) {
        // |min| of T, then the value computed without overflowing.
        auto limit = static_cast<std::uint64_t>(-(std::numeric_limits<T>::min() + 1)) + 1;
        if (m <= limit) return static_cast<T>(-static_cast<std::int64_t>(m - 1) - 1);
      }
    } else if (m <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return static_cast<T>(m);
    }
    d.fail(n, "invalid value: " + describe(n) + ", expected " + std::string(expected));
  }
  static void write(Emitter& e, T v) { e.scalar(std::to_string(v), ScalarStyle::plain); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(Decoder& d, const Node& n) {
    if (n.is_null()) return std::nullopt;
    return Codec<T>::read(d, n);
  }
  static void write(Emitter& e, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(e, *v);
    else
      e.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(Decoder& d, const Node& n) {
    std::vector<T> out;
    if (n.is_empty_value()) return out;
    if (n.kind != NodeKind::sequence) d.invalid_type(n, "a sequence");
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      d.push_index(i);
      out.push_back(Codec<T>::read(d, *n.items[i]));
      d.pop();
    }
    return out;
  }
  static void write(Emitter& e, const std::vector<T>& v) {
    e.begin_sequence(/*flow=*/v.empty());
    for (const auto& item : v) Codec<T>::write(e, item);
    e.end_sequence();
  }
};

template <json::DescribedEnum E>
struct Codec<E> {
  static E read(Decoder& d, const Node& n) {
    if (n.kind != NodeKind::scalar) d.invalid_type(n, "variant identifier");
    if (auto v = json::enum_from_text<E>(n.value)) return *v;
    const auto& names = json::EnumDescribe<E>::names;
    d.fail(n, "unknown variant `" + n.value + "`, expected " + json::enum_expected(names.data(), names.size()));
  }
  static void write(Emitter& e, E v) { e.text(json::to_text(v)); }
};

template <Record T>
struct Codec<T> {
  using D = DescriptionOf<T>;
  static constexpr std::size_t N = json::field_count<D>;

  static T read(Decoder& d, const Node& n) {
    if (n.kind != NodeKind::mapping && !n.is_empty_value()) d.invalid_type(n, "struct " + std::string(D::name));
    T out{};
    std::array<bool, N> seen{};
    for (const auto& entry : n.entries) {
      const auto& key = entry.first;
      const auto& value = entry.second;             // a plain name: lambdas may capture it (clang 14)
      if (key->kind != NodeKind::scalar) continue;  // never one of the record's keys
      std::size_t index = json::find_field<D>(key->value);
      if (index == N) continue;
      if (seen[index]) d.fail(*key, "duplicate field `" + key->value + "`");
      seen[index] = true;
      d.push_key(key->value);
      json::with_field<D>(index, [&](const auto& f) {
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        out.*(f.member) = Codec<M>::read(d, *value);
      });
      d.pop();
    }
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                if (seen[i++] || (f.flags & json::kDefault)) return;
                if constexpr (is_optional<M>::value) {
                  out.*(f.member) = std::nullopt;
                } else {
                  d.fail(n, "missing field `" + std::string(f.name) + "`");
                }
              }(),
              ...);
        },
        D::fields);
    return out;
  }

  static void write(Emitter& e, const T& v) {
    e.begin_mapping();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (f.flags & kNotWritten) return;
                using M = std::remove_cvref_t<decltype(v.*(f.member))>;
                if constexpr (requires { (v.*(f.member)).has_value(); }) {
                  if ((f.flags & kWrittenWhenSet) && !(v.*(f.member)).has_value()) return;
                }
                e.scalar(f.name, ScalarStyle::plain);
                Codec<M>::write(e, v.*(f.member));
              }(),
              ...);
        },
        D::fields);
    e.end_mapping();
  }
};

// Reads a record from a loaded document.
template <class T>
Expected<T, Error> decode_node(const Node& root) {
  Decoder d;
  try {
    return Codec<T>::read(d, root);
  } catch (DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
}

// Loads one document and reads a record from it.
template <class T>
Expected<T, Error> decode(std::string_view text, const LoadOptions& options = {}) {
  ZUB_ASSIGN_OR_RETURN(auto root, load(text, options));
  return decode_node<T>(*root);
}

// Writes a record as one YAML document; fails only when the emitter fails.
template <class T>
Expected<std::string, std::string> encode(const T& value) {
  Emitter e;
  Codec<T>::write(e, value);
  return e.finish();
}

}  // namespace zub::yaml
