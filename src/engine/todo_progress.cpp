/*
 * Recognises a to-do tool call by its lowercased name, parses the call's input as JSON and
 * collects the usable entries of its list. Bad input at any stage gives an empty result, not an
 * exception, and a list with no usable entry counts as no list.
 */
#include "engine/todo_progress.hpp"

#include <array>
#include <string_view>

#include "common/text.hpp"

namespace zub {
namespace todo_progress_impl {

constexpr std::array<std::string_view, 6> kToolNames = {"todowrite",  "writetodo",   "todo_write",
                                                        "write_todo", "settodolist", "set_todo_list"};

std::vector<TodoItem> items_of(const nlohmann::json& doc, const char* key) {
  std::vector<TodoItem> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (auto item = todo_item_from_value(element)) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace todo_progress_impl

std::optional<TodoItem> todo_item_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const nlohmann::json* content = nullptr;
  // The first key present decides, even if its value is unusable: {"content": 5, "title": "x"}
  // yields nothing, since title is not tried after content is found.
  for (const char* key : {"content", "title", "text"}) {
    auto it = value.find(key);
    if (it != value.end()) {
      content = &*it;
      break;
    }
  }
  if (!content || !content->is_string() || content->get_ref<const std::string&>().empty()) return std::nullopt;
  TodoItem item;
  item.content = content->get<std::string>();
  auto status = value.find("status");
  item.status = normalize_todo_status(status != value.end() && status->is_string() ? status->get<std::string>()
                                                                                   : std::string("pending"));
  auto id = value.find("id");
  if (id != value.end() && id->is_string()) item.id = id->get<std::string>();
  return item;
}

std::optional<std::vector<TodoItem>> try_extract_todo_progress(const ParsedLogEntry& entry) {
  using namespace todo_progress_impl;
  if (!entry.tool_name) return std::nullopt;
  std::string name = text::ascii_lower(*entry.tool_name);
  bool known = false;
  for (auto n : kToolNames) known = known || name == n;
  if (!known || !entry.tool_input_json) return std::nullopt;
  auto doc = nlohmann::json::parse(*entry.tool_input_json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto items = items_of(doc, "todos");
  if (items.empty()) items = items_of(doc, "items");
  if (items.empty()) return std::nullopt;
  return items;
}

}  // namespace zub
