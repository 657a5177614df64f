// Printing of the client's answers: the whole envelope (json, pretty) or the payload alone
// cut down to chosen fields (raw). Every object is printed with its keys in ascending order.
// Stateless; writes only to the stream it is given.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_line.hpp"
#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "models/api_response.hpp"

namespace zub::commands {

using cli::OutputFormat;

// `text` without Unicode white space at both ends.
std::string_view trim_whitespace(std::string_view text);

// No text: no list. Otherwise the comma-separated names, trimmed, empty ones dropped.
std::optional<std::vector<std::string>> parse_fields(const std::optional<std::string>& fields);

// An object keeps only the listed members; any other value is returned unchanged.
nlohmann::json filter_fields(const nlohmann::json& value, const std::vector<std::string>& names);

// filter_fields applied to every element.
std::vector<nlohmann::json> filter_array_fields(const std::vector<nlohmann::json>& elements,
                                                const std::vector<std::string>& names);

// Flushes the command's output; an output that could not be written (a full disk, a closed
// standard output) gives the error text "failed writing to standard output: ...".
Expected<void, std::string> finish_output(std::ostream& out);

// "API error {code}: {message}" for a code other than 0.
std::string api_error_text(std::int32_t code, const std::string& message);

// Writes one document and a newline: `envelope` (json, pretty) or `payload` (raw, filtered by
// `fields`). A writing failure of the JSON library comes back as the error.
Expected<void, std::string> print_tree(const nlohmann::json& envelope, const nlohmann::json& payload,
                                       OutputFormat output, const std::optional<std::string>& fields,
                                       std::ostream& out);

// The same for an answer read as a value tree (ApiClient::get_tree): written straight to `out`
// and taken apart rather than copied, so that a very large answer is held only once.
Expected<void, std::string> print_answer_tree(nlohmann::json answer, OutputFormat output,
                                              const std::optional<std::string>& fields, std::ostream& out);

// Fails with api_error_text when the code is not 0 (nothing printed); otherwise prints the
// answer in the chosen format. An answer without payload type (Nothing) prints null as raw.
template <class T>
Expected<void, std::string> print_response(const ApiResponse<T>& response, OutputFormat output,
                                           const std::optional<std::string>& fields, std::ostream& out) {
  if (response.code != 0) return unexpected(api_error_text(response.code, response.message));
  try {
    nlohmann::json envelope = json::to_tree(response);
    nlohmann::json payload;
    if constexpr (!std::is_same_v<T, Nothing>) {
      if (response.data) payload = json::to_tree(*response.data);
    }
    return print_tree(envelope, payload, output, fields, out);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

}  // namespace zub::commands
