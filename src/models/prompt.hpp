// Placeholder substitution in prompts.
#pragma once

#include <map>
#include <string>

namespace zub {

// Replaces every "{{key}}" by its value, key by key in the map's (sorted) order. Occurrences
// do not overlap, and text brought in by a value is not scanned again for the same key.
// Unknown placeholders stay as written.
std::string replace_placeholders(const std::string& text, const std::map<std::string, std::string>& values);

// The reading default of an execution record's trigger type.
inline std::string default_trigger_type() { return "manual"; }

}  // namespace zub
