// What the end of a run needs of its entries, gathered one entry at a time: the final result by
// one of the adapters' rules and the last "result" entry. A run of any length is summed up this
// way without its log being held or read back. Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/log_entry.hpp"

namespace zub {

enum class FinalResultRule {
  // The content of the last entry whose type is exactly "text" or "result".
  last_text_or_result,
  // The "text" entries with think spans removed, the non-empty ones joined with "\n\n"; without
  // any, the content of the last "stderr" entry.
  text_without_think,
  // The "text" entries trimmed, the non-empty ones joined with "\n\n".
  trimmed_text,
};

class LogDigest {
 public:
  explicit LogDigest(FinalResultRule rule) : rule_(rule) {}

  // Entries in the order the run produced them.
  void add(const ParsedLogEntry& entry);
  void add_all(const std::vector<ParsedLogEntry>& entries);

  std::optional<std::string> final_result() const;
  // The last entry whose type is "result", alone; empty without one.
  std::vector<ParsedLogEntry> last_result() const;

 private:
  // Adds a non-empty text to the joined result, after a blank line.
  void join(std::string_view text);

  FinalResultRule rule_;
  std::optional<std::string> last_text_or_result_;
  std::optional<std::string> joined_text_;
  std::optional<std::string> last_stderr_;
  std::optional<ParsedLogEntry> last_result_;
};

}  // namespace zub
