/*
 * Reads OpenCode's JSON lines into records and turns those into tool entries, usage figures and
 * time stamps. The reading is driven by the field tables in the header, and any exception on the
 * way becomes an empty result. Time stamps are computed with integer arithmetic alone:
 * milliseconds are split into a day number and a rest, and the day number into year, month and
 * day.
 */
#include "adapters/opencode_event.hpp"

#include <cstdio>

#include "common/json_codec.hpp"

namespace zub {
namespace opencode_event_impl {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and shifts no
  // other month.
  days += 719468;
  // An era is 400 years or 146097 days. The adjustment rounds negative days down: 0000-01-01
  // arrives here as -60 and needs era -1, not 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. For 1970-01-01 doe is 135080, which gives yoe
  // 369, doy 306 and mp 10, thus January 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 1600 + 1 = 1970.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// 0000-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
constexpr std::int64_t kFirstMillis = -62167219200000;
constexpr std::int64_t kLastMillis = 253402300799999;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates towards zero; inexact quotients of operands with different signs go one
  // lower.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace opencode_event_impl

std::optional<OpencodeAgentEvent> parse_opencode_event(std::string_view line) {
  try {
    json::Reader r(line, /*positions=*/false);
    OpencodeAgentEvent event = json::Codec<OpencodeAgentEvent>::read(r);
    // Throws when more than white space follows the value, so a line with two values is refused.
    r.end();
    return event;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> format_epoch_millis(std::int64_t millis) {
  if (millis < opencode_event_impl::kFirstMillis || millis > opencode_event_impl::kLastMillis) return std::nullopt;
  // Rounding down keeps in_day non-negative before 1970: -1 gives day -1 and 86399999, printed as
  // 1969-12-31T23:59:59.999Z.
  std::int64_t days = opencode_event_impl::floor_div(millis, 86400000);
  std::int64_t in_day = millis - days * 86400000;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  opencode_event_impl::civil_from_days(days, year, month, day);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(year), month, day,
                static_cast<int>(in_day / 3600000), static_cast<int>(in_day / 60000 % 60),
                static_cast<int>(in_day / 1000 % 60), static_cast<int>(in_day % 1000));
  return std::string(buffer);
}

ParsedLogEntry opencode_tool_entry(const OpencodeAgentPart& part) {
  std::string tool = part.tool.value_or("");
  const OpencodeAgentToolState* state = part.state ? &*part.state : nullptr;
  std::string status = state ? state->status.value_or("") : "";
  std::string description = state && state->input ? state->input->description.value_or("") : "";
  std::string content;
  // The output is shown for bash alone: "[completed] List files: a.txt", against "[completed]
  // Tool: read - " for another tool without a description.
  if (tool == "bash") {
    content = "[" + status + "] " + description;
    if (state && state->output) content += ": " + *state->output;
  } else {
    content = "[" + status + "] Tool: " + tool + " - " + description;
  }
  ParsedLogEntry entry = ParsedLogEntry::create("tool", std::move(content));
  entry.tool_name = std::move(tool);
  if (state && state->input) entry.tool_input_json = state->input->to_full_json();
  return entry;
}

ExecutionUsage opencode_step_usage(const OpencodeAgentTokens& tokens, std::optional<double> cost) {
  ExecutionUsage usage;
  // The total and reasoning counts are not carried over.
  usage.input_tokens = tokens.input;
  usage.output_tokens = tokens.output;
  if (tokens.cache.read != 0) usage.cache_read_input_tokens = tokens.cache.read;
  if (tokens.cache.write != 0) usage.cache_creation_input_tokens = tokens.cache.write;
  usage.total_cost_usd = cost;
  return usage;
}

}  // namespace zub
