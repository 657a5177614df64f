/*
 * Fills in prompt templates with one full pass over the text per key, each pass rebuilding the
 * string.
 */
#include "models/prompt.hpp"

namespace zub {

std::string replace_placeholders(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string current = text;
  for (const auto& [key, value] : values) {
    const std::string placeholder = "{{" + key + "}}";
    std::string next;
    std::size_t from = 0;
    while (true) {
      std::size_t at = current.find(placeholder, from);
      if (at == std::string::npos) break;
      next.append(current, from, at - from);
      next += value;
      from = at + placeholder.size();
    }
    next.append(current, from, std::string::npos);
    // Later keys scan this result: with a = "{{b}}" and b = "x", "{{a}}" ends as "x".
    current = std::move(next);
  }
  return current;
}

}  // namespace zub
