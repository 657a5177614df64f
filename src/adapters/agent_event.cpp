/*
 * Turns a tool's input into JSON text and back. Reading sorts the keys of one object into the two
 * named texts and a map for the rest; writing merges them into one object again. The codec's write
 * side hands its work to to_full_json, so log text and encoded form are the same.
 */
#include "adapters/agent_event.hpp"

#include <nlohmann/json.hpp>

namespace zub {

std::string AgentToolInput::to_full_json() const {
  try {
    nlohmann::json object = nlohmann::json::object();
    if (command) object["command"] = *command;
    if (description) object["description"] = *description;
    // Converting each ordered value to nlohmann::json, whose objects are sorted maps, is what
    // sorts the nested keys too.
    for (const auto& [key, value] : other) object[key] = nlohmann::json(value);
    std::string out;
    json::Writer w(out);
    w.value(object);
    return out;
  } catch (...) {
    return {};
  }
}

}  // namespace zub

namespace zub::json {

void Codec<AgentToolInput>::write(Writer& w, const AgentToolInput& v) { w.raw(v.to_full_json()); }

AgentToolInput Codec<AgentToolInput>::read(Reader& r) {
  int c = r.peek_ws();
  if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
  if (c != '{') r.invalid_type(expecting());
  r.enter();
  r.eat();
  AgentToolInput out;
  bool seen_command = false;
  bool seen_description = false;
  bool first = true;
  std::string key;
  while (r.next_key(first, key)) {
    bool is_command = key == "command";
    if (is_command || key == "description") {
      bool& seen = is_command ? seen_command : seen_description;
      // The flag is tested, not the stored value, so a second "command" is refused even when the
      // first was null.
      if (seen) {
        r.leave();
        r.end_object_quietly();
        r.data_error("duplicate field `" + key + "`");
      }
      seen = true;
      r.object_colon();
      r.push_key(key);
      (is_command ? out.command : out.description) = Codec<std::optional<std::string>>::read(r);
      r.pop();
      continue;
    }
    r.object_colon();
    r.push_key(key);
    // A repeated key outside the two named ones is not refused; its later value replaces the
    // earlier one.
    out.other[key] = r.read_any();
    r.pop();
  }
  r.leave();
  r.end_object();
  return out;
}

}  // namespace zub::json
