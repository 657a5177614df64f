// The `logs` column of execution records: the merge of a log batch into the stored JSON array, and
// the batch prepared for joining onto a text in merged form. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zub::db {

struct LogMerge {
  std::string text;                         // the logs text to store
  std::optional<std::string> stored_error;  // the stored text did not read as an array
  std::optional<std::string> batch_error;   // the batch did not read as an array
  bool merged_form = false;                 // `text` is a non-empty array in merged form
};

// The log merge of a stored value and a batch (a JSON array text):
// 1. no stored value, "" or exactly "[]": the batch text, unchanged;
// 2. otherwise the stored elements followed by the batch's, written as compact JSON whose object
//    members are ordered by key in ascending byte order at every depth (the merged form); a side
//    that does not read as a JSON array counts as empty and its error is reported;
// 3. should writing fail, the batch text unchanged.
LogMerge merge_logs(const std::optional<std::string>& stored, std::string_view batch);

// The batch prepared for a splice onto a stored array in merged form: the stored text without
// its closing "]" followed by `suffix` is exactly what merge_logs gives.
struct LogSplice {
  std::string suffix;                      // "]" for no elements, else "," + elements + "]"
  std::optional<std::string> batch_error;  // the batch did not read as an array (counts as empty)
};
// None when the batch's elements cannot be written (merge_logs then falls back to the batch text).
std::optional<LogSplice> prepare_log_splice(std::string_view batch);

// Whether `text` is a non-empty JSON array in merged form.
bool is_merged_form(std::string_view text);

}  // namespace zub::db
