// The client subcommands `todo`, `tag` and `stats`: each turns its parsed action into requests
// to a running server through an ApiClient and prints the answer. Not thread-safe; every call
// works on the streams it is given.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/client.hpp"
#include "cli/command_line.hpp"
#include "common/expected.hpp"

namespace zub::commands {

struct ClientCommand {
  struct Stats {
    bool operator==(const Stats&) const = default;
  };
  std::variant<cli::TodoAction, cli::TagAction, Stats> command;
};

// What the process entry hands to the client: copies of the top-level options and the command.
struct Cli {
  std::optional<std::string> server;
  std::optional<std::string> fields;
  cli::OutputFormat output = cli::OutputFormat::json;
  ClientCommand command;
};

// The standard streams of one command.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  int in_fd = -1;  // when set, standard input is read from this descriptor rather than `in`
};

// Builds the ApiClient (the `--server` text, else the server URL of the configuration file,
// which is then loaded and, when missing, created) and runs the command.
// The error is the text of the one-line JSON error.
Expected<void, std::string> run_command(const Cli& cli, Io io);

Expected<void, std::string> handle_todo(cli::ApiClient& client, const cli::TodoAction& action, cli::OutputFormat output,
                                        const std::optional<std::string>& fields, Io io);
Expected<void, std::string> handle_execution(cli::ApiClient& client, const cli::ExecutionAction& action,
                                             cli::OutputFormat output, const std::optional<std::string>& fields, Io io);
Expected<void, std::string> handle_tag(cli::ApiClient& client, const cli::TagAction& action, cli::OutputFormat output,
                                       const std::optional<std::string>& fields, Io io);

// Comma-separated integers; pieces that do not read as signed 64-bit decimals are dropped.
std::vector<std::int64_t> parse_tags(const std::optional<std::string>& tags);

// The whole input as one JSON document of any kind: from `in_fd` when it is set, else from `in`.
// A read that fails (standard input a folder, say) gives the system's error text.
Expected<nlohmann::json, std::string> read_stdin_json(std::istream& in, int in_fd = -1);

// Everything readable from `fd` until end-of-file; the system's error text when a read fails.
Expected<std::string, std::string> read_all(int fd);

// The whole file as UTF-8 text; no path gives empty text. A file that cannot be read gives
// "Cannot read <path>: " and the system's error text.
Expected<std::string, std::string> read_prompt_from_file(const std::optional<std::string>& file);

// Text lower-cased code point by code point (Unicode simple case mapping plus U+0130).
std::string lowercase(std::string_view text);

// Writes {"error":true,"message":...} and a newline; when the message says that no connection to
// the server could be made, a second line says where else it may be and how to name it.
void print_structured_error(const std::string& message, std::ostream& err);

// The line that follows a failed connection to the server.
inline constexpr std::string_view kNoServerHint =
    "hint: no zub server answered there; start one (zub server start), or, when it runs on another "
    "port or machine, give its address right after zub: zub --server http://HOST:PORT ...";

}  // namespace zub::commands
