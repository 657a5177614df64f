/*
 * Extracts the text from a chat message's JSON content and renders short quoted previews.
 */
#include "feishu/message_codec.hpp"

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/utf8.hpp"

namespace zub::feishu {

std::string decode_message_content(const std::string& content, std::string_view message_type) {
  if (message_type != "text") return content;
  auto tree = json::parse(content);
  if (!tree || !tree->is_object()) return content;
  auto it = tree->find("text");
  if (it == tree->end() || !it->is_string()) return content;
  return it->get<std::string>();
}

// The limit applies before quoting, so the quotes and escapes can make the result longer than
// max_bytes.
std::string content_preview(std::string_view content, std::size_t max_bytes) {
  return json::debug_quote(utf8_prefix(content, max_bytes));
}

}  // namespace zub::feishu
