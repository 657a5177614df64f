// The JSON event lines of the JoinAI program: OpenCode's event format with the session id under
// "session_id" and a time stamp that may be a text or any kind of number. Plain values and pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adapters/opencode_event.hpp"

namespace zub {

using JoinaiAgentPart = OpencodeAgentPart;
using JoinaiAgentToolState = OpencodeAgentToolState;
using JoinaiAgentToolInput = OpencodeAgentToolInput;
using JoinaiAgentTokens = OpencodeAgentTokens;
using JoinaiAgentCacheTokens = OpencodeAgentCacheTokens;

// The "timestamp" of a JoinAI event as text: a JSON string as it stands, a non-negative integer
// as its decimal digits, any other number as the shortest decimal text without exponent that
// reads back as the same double. A negative integer, a boolean, an array or an object is refused.
struct JoinAITimestamp {
  std::string text;
};

struct JoinaiAgentEvent {
  std::string type;
  std::optional<JoinAITimestamp> timestamp;
  std::optional<std::string> session_id;
  std::optional<JoinaiAgentPart> part;
};

// Reads one line as one event; none when it is unreadable (the rules of parse_opencode_event and
// a refused "timestamp"). Never throws.
std::optional<JoinaiAgentEvent> parse_joinai_event(std::string_view line);

// The entry time stamp of a "timestamp" text: an RFC 3339 date and time with offset, converted
// to UTC; else a decimal number, read as milliseconds since 1970-01-01T00:00:00Z when above 10^12
// and as seconds otherwise. None when the text is neither or names a date outside the years 0000
// to 9999 (the caller then uses the current time).
std::optional<std::string> joinai_entry_timestamp(std::string_view text);

}  // namespace zub

template <>
struct zub::json::Codec<zub::JoinAITimestamp> {
  static constexpr std::string_view expecting() { return "a string or a number"; }
  static zub::JoinAITimestamp read(Reader& r);
};

template <>
struct zub::json::Describe<zub::JoinaiAgentEvent> {
  using T = zub::JoinaiAgentEvent;
  static constexpr std::string_view name = "JoinaiAgentEvent";
  static constexpr auto fields = std::make_tuple(field("type", &T::type), field("timestamp", &T::timestamp),
                                                 field("session_id", &T::session_id), field("part", &T::part));
};
