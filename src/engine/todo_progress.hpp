// Recognises an agent's todo-list tool call in a parsed log entry and turns its input into
// todo items with normalised statuses. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/log_entry.hpp"

namespace zub {

// A non-empty list in input order, or nothing when the entry is not a todo-list call.
std::optional<std::vector<TodoItem>> try_extract_todo_progress(const ParsedLogEntry& entry);

// One element of the call's list, or nothing when it has no usable content.
std::optional<TodoItem> todo_item_from_value(const nlohmann::json& value);

}  // namespace zub
