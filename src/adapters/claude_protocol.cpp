#include "adapters/claude_protocol.hpp"

#include "common/json_codec.hpp"
#include "common/text.hpp"

// Field tables of the records. Listed keys are read strictly (a repeated one is refused); every
// other key is skipped.
template <>
struct zub::json::Describe<zub::ClaudeUsage> {
  using T = zub::ClaudeUsage;
  static constexpr std::string_view name = "ClaudeUsage";
  static constexpr auto fields =
      std::make_tuple(field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
                      field("cache_read_input_tokens", &T::cache_read_input_tokens),
                      field("cache_creation_input_tokens", &T::cache_creation_input_tokens));
};

template <>
struct zub::json::Describe<zub::ClaudeThinkingBlock> {
  using T = zub::ClaudeThinkingBlock;
  static constexpr std::string_view name = "ClaudeThinkingBlock";
  static constexpr auto fields = std::make_tuple(field("type", &T::type), field("thinking", &T::thinking));
};

template <>
struct zub::json::Describe<zub::ClaudeTextBlock> {
  using T = zub::ClaudeTextBlock;
  static constexpr std::string_view name = "ClaudeTextBlock";
  static constexpr auto fields = std::make_tuple(field("type", &T::type), field("text", &T::text));
};

template <>
struct zub::json::Describe<zub::ClaudeToolUseBlock> {
  using T = zub::ClaudeToolUseBlock;
  static constexpr std::string_view name = "ClaudeToolUseBlock";
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("id", &T::id), field("name", &T::name), field("input", &T::input));
};

template <>
struct zub::json::Describe<zub::ClaudeToolResultBlock> {
  using T = zub::ClaudeToolResultBlock;
  static constexpr std::string_view name = "ClaudeToolResultBlock";
  static constexpr auto fields = std::make_tuple(field("type", &T::type), field("tool_use_id", &T::tool_use_id),
                                                 field("content", &T::content), field("is_error", &T::is_error));
};

template <>
struct zub::json::Describe<zub::ClaudeRedactedBlock> {
  using T = zub::ClaudeRedactedBlock;
  static constexpr std::string_view name = "ClaudeRedactedBlock";
  static constexpr auto fields = std::make_tuple(field("type", &T::type), field("redacted", &T::redacted));
};

template <>
struct zub::json::Describe<zub::ClaudeSystem> {
  using T = zub::ClaudeSystem;
  static constexpr std::string_view name = "ClaudeSystem";
  static constexpr auto fields = std::make_tuple(field("type", &T::type), field("subtype", &T::subtype),
                                                 field("session_id", &T::session_id), field("model", &T::model));
};

template <>
struct zub::json::Describe<zub::ClaudeResult> {
  using T = zub::ClaudeResult;
  static constexpr std::string_view name = "ClaudeResult";
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("subtype", &T::subtype), field("is_error", &T::is_error),
      field("duration_ms", &T::duration_ms), field("result", &T::result), field("total_cost_usd", &T::total_cost_usd),
      field("usage", &T::usage), field("session_id", &T::session_id));
};

namespace zub::claude_protocol_impl {

// The text under "type" of the object that starts at the reader's next byte, found by a separate
// scan so the reader itself has not moved. Fails (throws DecodeFailure) when the key is missing
// or not a string.
std::string peek_tag(json::Reader& r) {
  json::Reader scan(r.text().substr(r.index()), /*positions=*/false);
  scan.enter();
  scan.eat();
  bool first = true;
  std::string key;
  while (scan.next_key(first, key)) {
    scan.object_colon();
    if (key == "type") {
      if (scan.peek_ws() != '"') r.data_error("invalid type for field `type`, expected a string");
      return scan.parse_string();
    }
    scan.skip_value();
  }
  r.data_error("missing field `type`");
}

// Checks that the next value is an object, then returns its tag.
std::string begin_tagged(json::Reader& r, std::string_view expecting) {
  int c = r.peek_ws();
  if (c < 0) r.fail_at_peek(json::Category::syntax, "EOF while parsing a value");
  if (c != '{') r.invalid_type(expecting);
  return peek_tag(r);
}

}  // namespace zub::claude_protocol_impl

template <>
struct zub::json::Codec<zub::ClaudeContentBlock> {
  static constexpr std::string_view expecting() { return "internally tagged enum ClaudeContentBlock"; }
  static zub::ClaudeContentBlock read(Reader& r) {
    std::string tag = zub::claude_protocol_impl::begin_tagged(r, expecting());
    if (tag == "thinking") return Codec<zub::ClaudeThinkingBlock>::read(r);
    if (tag == "text") return Codec<zub::ClaudeTextBlock>::read(r);
    if (tag == "tool_use") return Codec<zub::ClaudeToolUseBlock>::read(r);
    if (tag == "tool_result") return Codec<zub::ClaudeToolResultBlock>::read(r);
    if (tag == "redacted") return Codec<zub::ClaudeRedactedBlock>::read(r);
    r.data_error("unknown variant `" + tag + "`");
  }
};

template <>
struct zub::json::Describe<zub::ClaudeMessageContent> {
  using T = zub::ClaudeMessageContent;
  static constexpr std::string_view name = "ClaudeMessageContent";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("type", &T::type), field("role", &T::role),
                                                 field("content", &T::content, kDefault));
};

template <>
struct zub::json::Describe<zub::ClaudeChatMessage> {
  using T = zub::ClaudeChatMessage;
  static constexpr std::string_view name = "ClaudeChatMessage";
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("message", &T::message), field("session_id", &T::session_id),
                      field("uuid", &T::uuid), field("parent_tool_use_id", &T::parent_tool_use_id));
};

namespace zub {
namespace claude_protocol_impl {

ClaudeMessage read_message(json::Reader& r) {
  std::string tag = begin_tagged(r, "internally tagged enum ClaudeMessage");
  if (tag == "system") return json::Codec<ClaudeSystem>::read(r);
  if (tag == "assistant") return ClaudeAssistant{json::Codec<ClaudeChatMessage>::read(r)};
  if (tag == "user") return ClaudeUser{json::Codec<ClaudeChatMessage>::read(r)};
  if (tag == "result") return json::Codec<ClaudeResult>::read(r);
  r.data_error("unknown variant `" + tag + "`");
}

}  // namespace claude_protocol_impl

std::optional<ClaudeMessage> parse_claude_message(std::string_view line) {
  try {
    json::Reader r(line, /*positions=*/false);
    ClaudeMessage message = claude_protocol_impl::read_message(r);
    r.end();
    return message;
  } catch (...) {
    return std::nullopt;
  }
}

ParsedLogEntry claude_system_entry(const ClaudeSystem& message) {
  const auto& shown = message.session_id ? message.session_id : message.subtype;
  return ParsedLogEntry::create("system", "Session init: " + text::debug_optional(shown));
}

ParsedLogEntry claude_result_entry(const ClaudeResult& message) {
  std::string content = message.is_error ? "[error] " : "";
  content += message.result.value_or("");
  ParsedLogEntry entry = ParsedLogEntry::create(message.is_error ? "error" : "result", std::move(content));
  if (message.usage) {
    ExecutionUsage usage;
    usage.input_tokens = message.usage->input_tokens;
    usage.output_tokens = message.usage->output_tokens;
    usage.cache_read_input_tokens = message.usage->cache_read_input_tokens;
    usage.cache_creation_input_tokens = message.usage->cache_creation_input_tokens;
    usage.total_cost_usd = message.total_cost_usd;
    usage.duration_ms = message.duration_ms;
    entry.usage = usage;
  }
  return entry;
}

std::optional<ExecutionUsage> usage_of_last_result(const std::vector<ParsedLogEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->type == "result") return it->usage;
  }
  return std::nullopt;
}

}  // namespace zub
