// The input of one tool invocation as the OpenCode-style event formats report it, with its JSON
// reader (strict, object form only) and its JSON text for log entries. Plain value.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/json_codec.hpp"

namespace zub {

struct AgentToolInput {
  std::optional<std::string> command;               // key "command"
  std::optional<std::string> description;           // key "description"
  std::map<std::string, json::ordered_json> other;  // every other key with its value

  // Compact JSON of all keys in ascending byte order (nested objects too); the empty text when
  // writing fails.
  std::string to_full_json() const;

  bool operator==(const AgentToolInput&) const = default;
};

}  // namespace zub

// Reads a JSON object: "command" and "description" as optional texts (null is absent; a repeated
// one is refused), every other key kept as it stands. Writes the form of to_full_json.
template <>
struct zub::json::Codec<zub::AgentToolInput> {
  static constexpr std::string_view expecting() { return "a map"; }
  static void write(Writer& w, const zub::AgentToolInput& v);
  static zub::AgentToolInput read(Reader& r);
};
