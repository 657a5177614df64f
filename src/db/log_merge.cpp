#include "db/log_merge.hpp"

#include <nlohmann/json.hpp>

namespace zub::db {

namespace log_merge_impl {

// nlohmann::json keeps object members in a std::map, so they come out ordered by key in byte
// order; a repeated key keeps its last value.
using Tree = nlohmann::json;

// The text read as a JSON array; an error text otherwise.
std::optional<Tree> read_array(std::string_view text, std::string& error) {
  try {
    Tree t = Tree::parse(text);
    if (t.is_array()) return t;
    error = std::string("invalid type: ") + t.type_name() + ", expected a sequence";
  } catch (const std::exception& e) {
    error = e.what();
  }
  return std::nullopt;
}

// Compact text of a tree; none when it cannot be written (invalid UTF-8 in a string).
std::optional<std::string> write(const Tree& t) {
  try {
    return t.dump(-1, ' ', false, Tree::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool no_entries(const std::optional<std::string>& stored) { return !stored || stored->empty() || *stored == "[]"; }

}  // namespace log_merge_impl

LogMerge merge_logs(const std::optional<std::string>& stored, std::string_view batch) {
  using namespace log_merge_impl;
  LogMerge out;
  if (no_entries(stored)) {
    out.text = std::string(batch);
    out.merged_form = is_merged_form(batch);
    return out;
  }
  std::string error;
  auto joined = read_array(*stored, error);
  if (!joined) {
    out.stored_error = error;
    joined = Tree::array();
  }
  auto tail = read_array(batch, error);
  if (!tail)
    out.batch_error = error;
  else
    for (auto& e : *tail) joined->push_back(std::move(e));
  auto text = write(*joined);
  if (!text) {
    out.text = std::string(batch);
    out.merged_form = is_merged_form(batch);
    return out;
  }
  out.merged_form = !joined->empty();
  out.text = std::move(*text);
  return out;
}

std::optional<LogSplice> prepare_log_splice(std::string_view batch) {
  using namespace log_merge_impl;
  LogSplice out;
  std::string error;
  auto tree = read_array(batch, error);
  if (!tree) {
    out.batch_error = error;
    out.suffix = "]";
    return out;
  }
  auto text = write(*tree);
  if (!text) return std::nullopt;
  // "[a,b]" becomes ",a,b]"; "[]" becomes "]".
  if (tree->empty())
    out.suffix = "]";
  else
    out.suffix = "," + text->substr(1);
  return out;
}

bool is_merged_form(std::string_view text) {
  using namespace log_merge_impl;
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  std::string error;
  auto tree = read_array(text, error);
  if (!tree || tree->empty()) return false;
  auto again = write(*tree);
  return again && *again == text;
}

}  // namespace zub::db
