/*
 * Folds the entries of a run into a few optionals, from which the final result is read at the end.
 * The rule fixed at construction decides which of them add fills; the last "result" entry is kept
 * under any rule. Entries must come in run order, since later ones replace earlier ones or are
 * appended to them.
 */
#include "adapters/log_digest.hpp"

#include "adapters/code_executor.hpp"
#include "common/text.hpp"

namespace zub {

void LogDigest::add(const ParsedLogEntry& entry) {
  const bool text = entry.type == "text";
  // Stands before the switch because its branches return.
  if (entry.type == "result") last_result_ = entry;
  switch (rule_) {
    case FinalResultRule::last_text_or_result:
      if (text || entry.type == "result") last_text_or_result_ = entry.content;
      return;
    case FinalResultRule::text_without_think:
      if (entry.type == "stderr") last_stderr_ = entry.content;
      if (text) join(strip_think_tags(entry.content));
      return;
    case FinalResultRule::trimmed_text:
      if (text) join(text::trim(entry.content));
      return;
  }
}

void LogDigest::join(std::string_view text) {
  if (text.empty()) return;
  // The optional stays empty until the first non-empty text, so no blank line leads: "a", "", "b"
  // gives "a\n\nb".
  if (joined_text_)
    *joined_text_ += "\n\n";
  else
    joined_text_.emplace();
  *joined_text_ += text;
}

void LogDigest::add_all(const std::vector<ParsedLogEntry>& entries) {
  if (rule_ != FinalResultRule::last_text_or_result) {
    for (const auto& e : entries) add(e);
    return;
  }
  // Only the last text or result and the last result count: found from the end, each copied once.
  bool result_seen = false;
  // Both flags cover this batch alone; a kind it lacks keeps the value of earlier calls. For text
  // A, result R, text B the scan takes B as answer, then R as result, and stops before A.
  bool answer_seen = false;
  for (auto e = entries.rbegin(); e != entries.rend() && !(result_seen && answer_seen); ++e) {
    const bool result = e->type == "result";
    if (result && !result_seen) {
      last_result_ = *e;
      result_seen = true;
    }
    if ((result || e->type == "text") && !answer_seen) {
      last_text_or_result_ = e->content;
      answer_seen = true;
    }
  }
}

std::optional<std::string> LogDigest::final_result() const {
  switch (rule_) {
    case FinalResultRule::last_text_or_result:
      return last_text_or_result_;
    case FinalResultRule::text_without_think:
      return joined_text_ ? joined_text_ : last_stderr_;
    case FinalResultRule::trimmed_text:
      return joined_text_;
  }
  return std::nullopt;
}

std::vector<ParsedLogEntry> LogDigest::last_result() const {
  if (!last_result_) return {};
  return {*last_result_};
}

}  // namespace zub
