/*
 * Renders answers as JSON text and cuts them down to chosen fields. Both printers read the field
 * list with parse_fields, which trims names by decoding UTF-8, and apply it only to raw output.
 * print_tree builds the whole text before writing, while print_answer_tree checks the answer's
 * code and then streams the tree it owns. finish_output is the step that reports whether the
 * stream took the output.
 */
#include "cli/output.hpp"

#include <cerrno>
#include <cstdint>
#include <iomanip>

#include "common/os_error.hpp"

namespace zub::commands {
namespace output_impl {

// Decodes the code point at `i` (advancing `i`); invalid bytes count as one unknown unit.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  // The first byte's leading bits give the length, and each later byte adds six bits: E3 80 80 has
  // n = 3 and gives 0x3, 0xC0, then 0x3000. The caller must pass an `i` inside the text.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Tested before any later byte is read, so a sequence cut off by the end of the text is not read
  // past it. The value returned is no white space, so trimming stops there.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  i += n;
  return cp;
}

// The Unicode White_Space code points; the zero width space U+200B, just past the 0x2000 range, is
// not one of them.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The raw output's value: `value` cut down to the listed fields (each element of an array).
nlohmann::json with_fields(const nlohmann::json& value, const std::vector<std::string>& names) {
  if (!value.is_array()) return filter_fields(value, names);
  std::vector<nlohmann::json> elements(value.begin(), value.end());
  return nlohmann::json(filter_array_fields(elements, names));
}

}  // namespace output_impl

std::string_view trim_whitespace(std::string_view text) {
  // Leading.
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding moves `next`, not `i`, so the first character that is kept is not skipped.
    std::size_t next = i;
    if (!output_impl::is_white_space(output_impl::next_code_point(text, next))) break;
    i = next;
  }
  text.remove_prefix(i);
  // Trailing: walk forward and remember where the last non-space ended.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // `pos` is already past the character here. For "a b " `end` becomes 1, then 3, and the last
    // space leaves it there; text of white space alone gives an empty view.
    if (!output_impl::is_white_space(output_impl::next_code_point(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

// " a, ,b" gives a and b. A lone "," gives an empty list, which is not the same as no list: raw
// output then prints an object as {}.
std::optional<std::vector<std::string>> parse_fields(const std::optional<std::string>& fields) {
  if (!fields) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = *fields;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = trim_whitespace(rest.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

nlohmann::json filter_fields(const nlohmann::json& value, const std::vector<std::string>& names) {
  if (!value.is_object()) return value;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& name : names) {
    // Names match top-level keys exactly. An unknown name adds nothing, and a repeated one sets
    // the same member again.
    auto it = value.find(name);
    if (it != value.end()) out[name] = *it;
  }
  return out;
}

std::vector<nlohmann::json> filter_array_fields(const std::vector<nlohmann::json>& elements,
                                                const std::vector<std::string>& names) {
  std::vector<nlohmann::json> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(filter_fields(e, names));
  return out;
}

std::string api_error_text(std::int32_t code, const std::string& message) {
  return "API error " + std::to_string(code) + ": " + message;
}

Expected<void, std::string> print_tree(const nlohmann::json& envelope, const nlohmann::json& payload,
                                       OutputFormat output, const std::optional<std::string>& fields,
                                       std::ostream& out) {
  auto names = parse_fields(fields);
  std::string text;
  try {
    switch (output) {
      case OutputFormat::json:
        // dump() throws on a string that is not valid UTF-8; as nothing is written before it
        // returns, `out` is then untouched.
        text = envelope.dump();
        break;
      case OutputFormat::pretty:
        text = envelope.dump(2);
        break;
      case OutputFormat::raw:
        text = names ? output_impl::with_fields(payload, *names).dump() : payload.dump();
        break;
    }
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  out << text << '\n';
  out.flush();
  return {};
}

Expected<void, std::string> print_answer_tree(nlohmann::json answer, OutputFormat output,
                                              const std::optional<std::string>& fields, std::ostream& out) {
  // For a non-object end() stands for "not found", so one test covers both cases before `code` is
  // dereferenced.
  const auto code = answer.is_object() ? answer.find("code") : answer.end();
  if (code == answer.end() || !code->is_number_integer()) {
    return unexpected(std::string("error decoding response body: the answer has no integer `code`"));
  }
  // Compared as 64 bits, since 4294967296 narrowed to 32 would read as 0 and pass for success.
  if (code->get<std::int64_t>() != 0) {
    const auto message = answer.find("message");
    return unexpected(api_error_text(
        code->get<std::int32_t>(), message != answer.end() && message->is_string() ? message->get<std::string>() : ""));
  }
  auto names = parse_fields(fields);
  try {
    switch (output) {
      case OutputFormat::json:
        out << answer;
        break;
      case OutputFormat::pretty:
        // nlohmann's stream operator takes the width as the indent and resets it.
        out << std::setw(2) << answer;
        break;
      case OutputFormat::raw: {
        nlohmann::json payload;
        // Without `data` the payload stays null and is printed as null.
        if (auto data = answer.find("data"); data != answer.end()) payload = std::move(*data);
        // The payload has been moved out, so this frees the rest of the envelope before the filter
        // makes its copies.
        answer = nullptr;
        if (names) payload = output_impl::with_fields(payload, *names);
        out << payload;
        break;
      }
    }
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
  out << '\n';
  out.flush();
  return {};
}

Expected<void, std::string> finish_output(std::ostream& out) {
  // A write that failed before this flush left its reason in errno.
  const bool failed_before = !out;
  const int earlier = errno;
  if (!failed_before) {
    // Cleared so that an older errno is not blamed for this flush; if it stays 0, the message
    // gives no reason.
    errno = 0;
    out.flush();
  }
  if (out) return {};
  const int err = failed_before ? earlier : errno;
  return unexpected(std::string("failed writing to standard output") + (err ? ": " + os_error_text(err) : ""));
}

}  // namespace zub::commands
