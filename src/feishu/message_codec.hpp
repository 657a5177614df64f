// Content decoding of chat messages and the log preview of a content. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace zub::feishu {

// For message type exactly "text": the JSON string member "text" of the content object; in every
// other case (other types, not JSON, no string "text") the content unchanged.
std::string decode_message_content(const std::string& content, std::string_view message_type);

// The first `max_bytes` bytes cut back to a character boundary, quoted with escapes.
std::string content_preview(std::string_view content, std::size_t max_bytes = 100);

}  // namespace zub::feishu
