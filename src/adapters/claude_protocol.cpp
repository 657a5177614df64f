/*
 * Turns one stream-json line into a typed message, and turns system and result messages into log
 * entries. The Describe tables tell the JSON codec which key fills which member. A tagged object
 * is handled in two passes: peek_tag finds "type" without moving the reader, then the object is
 * read from its opening brace as the variant alternative the tag selects. Failures travel as
 * exceptions through these steps until parse_claude_message catches them and returns none. Calls
 * share no state.
 */
#include "adapters/claude_protocol.hpp"

#include "common/json_codec.hpp"
#include "common/text.hpp"

// Field tables of the records. Listed keys are read strictly (a repeated one is refused); every
// other key is skipped.
template <>
struct zub::json::Describe<zub::ClaudeUsage> {
  using T = zub::ClaudeUsage;
  static constexpr std::string_view name = "ClaudeUsage";
  // These four counts sit inside the "usage" object of a result line. Cost and duration are keys
  // of the line itself, so they are listed under ClaudeResult instead.
  static constexpr auto fields =
      std::make_tuple(field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
                      field("cache_read_input_tokens", &T::cache_read_input_tokens),
                      field("cache_creation_input_tokens", &T::cache_creation_input_tokens));
};

template <>
struct zub::json::Describe<zub::ClaudeThinkingBlock> {
  using T = zub::ClaudeThinkingBlock;
  static constexpr std::string_view name = "ClaudeThinkingBlock";
  // "type" is listed although it has already chosen this record: the second pass starts again at
  // the opening brace, meets the key once more and stores its text in the member.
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
  // "usage" is itself a record and is read through the ClaudeUsage table, so a wrong value type
  // inside it makes the whole line unreadable, not just the usage.
  static constexpr auto fields = std::make_tuple(
      field("type", &T::type), field("subtype", &T::subtype), field("is_error", &T::is_error),
      field("duration_ms", &T::duration_ms), field("result", &T::result), field("total_cost_usd", &T::total_cost_usd),
      field("usage", &T::usage), field("session_id", &T::session_id));
};

namespace zub::claude_protocol_impl {

// The text under "type" of the object that starts at the reader's next byte, found by a separate
// scan so the reader itself has not moved (the view is into the line or `scratch`). Fails
// (throws DecodeFailure) when the key is missing or not a string.
std::string_view peek_tag(json::Reader& r, std::string& scratch) {
  // The program writes "type" first: then the tag is read where it stands, without the scan.
  if (auto tag = r.peek_leading_string("type")) return *tag;
  // The scan works on its own reader over the rest of the text, so r stays at the opening brace
  // and the record can afterwards be read whole.
  json::Reader scan(r.text().substr(r.index()), /*positions=*/false);
  scan.enter();
  // Steps over the opening brace without testing it. begin_tagged has to check for '{' before it
  // calls peek_tag.
  scan.eat();
  bool first = true;
  std::string key;
  // Looks at the keys of this object only. In {"id":"a","type":"text"} the value "a" is skipped
  // and "text" is returned; a "type" nested inside another value is passed over with that value.
  while (scan.next_key(first, key)) {
    scan.object_colon();
    if (key == "type") {
      // The failure is raised on r rather than on scan, because r is the reader of the actual
      // line.
      if (scan.peek_ws() != '"') r.data_error("invalid type for field `type`, expected a string");
      // The text goes into the caller's buffer because scan ends with this function. The returned
      // view is valid only while scratch lives and is not changed.
      scratch = scan.parse_string();
      return scratch;
    }
    scan.skip_value();
  }
  r.data_error("missing field `type`");
}

// Checks that the next value is an object, then returns its tag (as peek_tag).
std::string_view begin_tagged(json::Reader& r, std::string_view expecting, std::string& scratch) {
  int c = r.peek_ws();
  // Empty or blank input ends here, before the test for an object, and so counts as unreadable.
  if (c < 0) r.fail_at_peek(json::Category::syntax, "EOF while parsing a value");
  if (c != '{') r.invalid_type(expecting);
  return peek_tag(r, scratch);
}

// Makes `Kind` the alternative `out` holds, default-constructed, and reads it in place as the
// record `As` (Kind itself or its base).
template <class Kind, class As = Kind, class Variant>
void read_alternative(json::Reader& r, Variant& out) {
  // emplace returns a reference to the new alternative, which converts to its base. That lets
  // ClaudeAssistant and ClaudeUser share the single field table of ClaudeChatMessage while staying
  // distinct alternatives. A failure part way leaves a partly filled record in the variant.
  json::Codec<As>::read_into(r, out.template emplace<Kind>());
}

}  // namespace zub::claude_protocol_impl

// Chooses the record type of a content block by its tag. An explicit specialisation has to be
// declared before its first use, so this one must stay above read_message, which reaches it
// through the "content" vector of a chat message.
template <>
struct zub::json::Codec<zub::ClaudeContentBlock> {
  static constexpr std::string_view expecting() { return "internally tagged enum ClaudeContentBlock"; }
  static zub::ClaudeContentBlock read(Reader& r) {
    zub::ClaudeContentBlock out;
    read_into(r, out);
    return out;
  }
  static void read_into(Reader& r, zub::ClaudeContentBlock& out) {
    using zub::claude_protocol_impl::read_alternative;
    // Must outlive the comparisons below, since tag may be a view into it.
    std::string scratch;
    const std::string_view tag = zub::claude_protocol_impl::begin_tagged(r, expecting(), scratch);
    if (tag == "thinking") return read_alternative<zub::ClaudeThinkingBlock>(r, out);
    if (tag == "text") return read_alternative<zub::ClaudeTextBlock>(r, out);
    if (tag == "tool_use") return read_alternative<zub::ClaudeToolUseBlock>(r, out);
    if (tag == "tool_result") return read_alternative<zub::ClaudeToolResultBlock>(r, out);
    if (tag == "redacted") return read_alternative<zub::ClaudeRedactedBlock>(r, out);
    // One block with an unknown tag makes the whole line unreadable: the failure is not caught
    // until parse_claude_message. A new block type therefore needs a record, a field table, a
    // place in the variant and a branch here.
    r.data_error("unknown variant `" + std::string(tag) + "`");
  }
};

template <>
struct zub::json::Describe<zub::ClaudeMessageContent> {
  using T = zub::ClaudeMessageContent;
  static constexpr std::string_view name = "ClaudeMessageContent";
  // kDefault lets "content" be absent, which leaves the vector empty; a message without blocks is
  // still readable.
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

// Reads the line into `out`, in place (a message is large: it is not moved there).
void read_message(json::Reader& r, std::optional<ClaudeMessage>& out) {
  std::string scratch;
  const std::string_view tag = begin_tagged(r, "internally tagged enum ClaudeMessage", scratch);
  // Created only once the tag is known, and holding ClaudeSystem, the first alternative, until a
  // branch below replaces it. From here on a failure leaves out filled, so the caller has to clear
  // it.
  ClaudeMessage& message = out.emplace();
  if (tag == "system") return read_alternative<ClaudeSystem>(r, message);
  if (tag == "assistant") return read_alternative<ClaudeAssistant, ClaudeChatMessage>(r, message);
  if (tag == "user") return read_alternative<ClaudeUser, ClaudeChatMessage>(r, message);
  if (tag == "result") return read_alternative<ClaudeResult>(r, message);
  r.data_error("unknown variant `" + std::string(tag) + "`");
}

}  // namespace claude_protocol_impl

std::optional<ClaudeMessage> parse_claude_message(std::string_view line) {
  std::optional<ClaudeMessage> message;
  try {
    json::Reader r(line, /*positions=*/false);
    claude_protocol_impl::read_message(r, message);
    // Must follow the read: it refuses text after the object, as in {"type":"system"} x, which
    // would otherwise pass as a good line.
    r.end();
  } catch (...) {
    // Drops a message that was created before the failure, so a half-read record is never
    // returned.
    message.reset();
  }
  return message;
}

ParsedLogEntry claude_system_entry(const ClaudeSystem& message) {
  // Both operands are members of the same type, so this binds to one of them without a copy. A
  // present but empty session id still wins over the subtype.
  const auto& shown = message.session_id ? message.session_id : message.subtype;
  return ParsedLogEntry::create("system", "Session init: " + text::debug_optional(shown));
}

ParsedLogEntry claude_result_entry(const ClaudeResult& message) {
  // A missing "result" gives empty text, so a failed run without one yields just "[error] ", and
  // one with "no quota" yields "[error] no quota".
  std::string content = message.is_error ? "[error] " : "";
  content += message.result.value_or("");
  ParsedLogEntry entry = ParsedLogEntry::create(message.is_error ? "error" : "result", std::move(content));
  // Cost and duration are copied only inside this branch, so a line that has them but no "usage"
  // gives an entry without either.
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
    // The search stops at the last "result" entry even when that entry has no usage; earlier
    // entries are not tried.
    if (it->type == "result") return it->usage;
  }
  return std::nullopt;
}

}  // namespace zub
