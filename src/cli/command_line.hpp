// The command grammar of the zub executable: the parsed command records, the declared
// command tree and the readers from parse results into records.
// Plain values, not thread-safe; parsed records own their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"
#include "common/expected.hpp"

namespace zub::cli {

// Value of the top-level `--output` option.
enum class OutputFormat { json, pretty, raw };

// --- `todo execution` ----------------------------------------------------------------------

namespace execution_action {

// Page and limit are sent with each listing, so these defaults reach the server as
// `page=1&limit=20`. The status filter is added to the query only when present.
struct List {
  std::int64_t todo_id = 0;
  std::optional<std::string> status;
  std::int64_t page = 1;
  std::int64_t limit = 20;
  // Compares member by member. The enclosing variants and optionals compare through it, so a
  // record added without its own operator== would stop the comparison of its parents from
  // compiling.
  bool operator==(const List&) const = default;
};
struct Get {
  std::int64_t id = 0;
  bool operator==(const Get&) const = default;
};
struct Resume {
  std::int64_t id = 0;
  std::optional<std::string> message;
  bool operator==(const Resume&) const = default;
};

}  // namespace execution_action

struct ExecutionAction {
  using List = execution_action::List;
  using Get = execution_action::Get;
  using Resume = execution_action::Resume;
  std::variant<List, Get, Resume> action;
  bool operator==(const ExecutionAction&) const = default;
};

// --- `todo` --------------------------------------------------------------------------------

namespace todo_action {

// With stdin_json set, the request is built from the document alone and the other members are not
// read. Without it a title is required, and prompt wins over file, which is then not opened.
struct Create {
  std::optional<std::string> title;
  std::optional<std::string> prompt;
  std::optional<std::string> file;
  bool stdin_json = false;
  std::optional<std::string> executor;
  std::optional<std::string> workspace;
  // Comma-separated tag ids kept as text; parse_tags turns "3, 7" into 3 and 7.
  std::optional<std::string> tags;
  // On creation an empty text counts the same as no schedule.
  std::optional<std::string> schedule;
  bool operator==(const Create&) const = default;
};
struct List {
  std::optional<std::string> status;
  std::optional<std::int64_t> tag;
  bool running = false;
  std::optional<std::string> search;
  bool operator==(const List&) const = default;
};
struct Get {
  std::int64_t id = 0;
  bool operator==(const Get&) const = default;
};
// An absent option differs from an empty one here. With stdin_json, the options that are present
// overwrite the same members of the document, and file is not read.
struct Update {
  std::int64_t id = 0;
  std::optional<std::string> title;
  std::optional<std::string> prompt;
  std::optional<std::string> file;
  bool stdin_json = false;
  std::optional<std::string> status;
  std::optional<std::string> executor;
  std::optional<std::string> workspace;
  std::optional<std::string> tags;
  // Three cases: absent leaves the scheduler route uncalled, a non-empty text enables the
  // scheduler with that expression, and an empty text disables it and sends a null config.
  std::optional<std::string> schedule;
  bool operator==(const Update&) const = default;
};
struct Delete {
  std::int64_t id = 0;
  bool operator==(const Delete&) const = default;
};
struct Execute {
  std::int64_t id = 0;
  std::optional<std::string> message;
  std::optional<std::string> executor;
  bool operator==(const Execute&) const = default;
};
struct Stop {
  std::int64_t id = 0;
  bool operator==(const Stop&) const = default;
};
struct Stats {
  std::int64_t id = 0;
  bool operator==(const Stats&) const = default;
};

}  // namespace todo_action

struct TodoAction {
  using Create = todo_action::Create;
  using List = todo_action::List;
  using Get = todo_action::Get;
  using Update = todo_action::Update;
  using Delete = todo_action::Delete;
  using Execute = todo_action::Execute;
  using Stop = todo_action::Stop;
  using Stats = todo_action::Stats;
  // ExecutionAction nests a second variant as the last alternative. handle_todo reaches it through
  // its final else branch, so an alternative added here must be given a branch before that one.
  std::variant<Create, List, Get, Update, Delete, Execute, Stop, Stats, ExecutionAction> action;
  bool operator==(const TodoAction&) const = default;
};

// --- `tag` ---------------------------------------------------------------------------------

namespace tag_action {

struct List {
  bool operator==(const List&) const = default;
};
struct Create {
  std::string name;
  std::string color = "#1890ff";
  bool operator==(const Create&) const = default;
};
struct Delete {
  std::int64_t id = 0;
  bool operator==(const Delete&) const = default;
};

}  // namespace tag_action

struct TagAction {
  using List = tag_action::List;
  using Create = tag_action::Create;
  using Delete = tag_action::Delete;
  std::variant<List, Create, Delete> action;
  bool operator==(const TagAction&) const = default;
};

// --- `daemon` ------------------------------------------------------------------------------

namespace daemon_action {

struct Install {
  bool force = false;
  bool system = false;
  std::optional<std::string> run_as_user;
  bool operator==(const Install&) const = default;
};
// Uninstall, Start, Stop and Restart have the same single member. The held alternative alone tells
// them apart, so a Start and a Stop with equal flags still compare unequal.
struct Uninstall {
  bool system = false;
  bool operator==(const Uninstall&) const = default;
};
struct Start {
  bool system = false;
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool system = false;
  bool operator==(const Stop&) const = default;
};
struct Restart {
  bool system = false;
  bool operator==(const Restart&) const = default;
};
struct Status {
  bool system = false;
  bool verbose = false;
  bool operator==(const Status&) const = default;
};

}  // namespace daemon_action

struct DaemonAction {
  using Install = daemon_action::Install;
  using Uninstall = daemon_action::Uninstall;
  using Start = daemon_action::Start;
  using Stop = daemon_action::Stop;
  using Restart = daemon_action::Restart;
  using Status = daemon_action::Status;
  std::variant<Install, Uninstall, Start, Stop, Restart, Status> action;
  bool operator==(const DaemonAction&) const = default;
};

// --- top level -----------------------------------------------------------------------------

namespace server_action {

struct Start {
  // Absent means no port was given, which stays distinct from a given 0. The type limits the value
  // to 0 through 65535.
  std::optional<std::uint16_t> port;
  bool operator==(const Start&) const = default;
};

}  // namespace server_action

struct ServerAction {
  using Start = server_action::Start;
  // A variant of one alternative, so this group is visited like the others.
  std::variant<Start> action;
  bool operator==(const ServerAction&) const = default;
};

namespace commands_variant {

// Records without members compare equal to each other, so two Commands holding Version are equal.
struct Version {
  bool operator==(const Version&) const = default;
};
struct Upgrade {
  bool operator==(const Upgrade&) const = default;
};
struct Server {
  ServerAction action;
  bool operator==(const Server&) const = default;
};
struct Todo {
  TodoAction action;
  bool operator==(const Todo&) const = default;
};
struct Tag {
  TagAction action;
  bool operator==(const Tag&) const = default;
};
struct Stats {
  bool operator==(const Stats&) const = default;
};
struct Daemon {
  DaemonAction action;
  bool operator==(const Daemon&) const = default;
};

}  // namespace commands_variant

struct Commands {
  using Version = commands_variant::Version;
  using Upgrade = commands_variant::Upgrade;
  using Server = commands_variant::Server;
  using Todo = commands_variant::Todo;
  using Tag = commands_variant::Tag;
  using Stats = commands_variant::Stats;
  using Daemon = commands_variant::Daemon;
  // A default-built Commands holds Version. A missing subcommand must therefore be expressed by
  // the empty optional in Cli, never by a default Commands.
  std::variant<Version, Upgrade, Server, Todo, Tag, Stats, Daemon> command;
  bool operator==(const Commands&) const = default;
};

// The parsed top level. `command` is absent when no subcommand was given (the server starts).
struct Cli {
  std::optional<std::string> server;
  OutputFormat output = OutputFormat::json;
  std::optional<std::string> fields;
  std::optional<Commands> command;
  bool operator==(const Cli&) const = default;
};

// The declared command tree, with the subtrees of `todo`, `todo execution`, `tag` and `daemon`.
CommandSpec build_command_tree();

// Adds the subcommands of each group to the command it is given.
void add_todo_subcommands(CommandSpec& todo);
void add_execution_subcommands(CommandSpec& execution);
void add_tag_subcommands(CommandSpec& tag);
void add_daemon_subcommands(CommandSpec& daemon);

// Read a successful parse back into records.
TodoAction read_todo_action(const Matches& todo);
// The readers return plain records and have no error channel, so they take only matches that
// parsed successfully. The argument is the match of the group itself, here `execution`, not the
// top level.
ExecutionAction read_execution_action(const Matches& execution);
TagAction read_tag_action(const Matches& tag);
DaemonAction read_daemon_action(const Matches& daemon);

// Parses the process's arguments (program path first). Help, version and usage errors come back
// as the ParseExit to print and exit with.
Expected<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace zub::cli
