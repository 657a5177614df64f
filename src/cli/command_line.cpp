/*
 * Describes the program's commands as a tree of CommandSpec, checks the arguments against it and
 * turns the matches into a typed Cli value. The add_ functions and build_command_tree make the
 * tree; the read_ functions walk the resulting Matches from the outside in, one level per call.
 * The two halves are joined only by strings: an argument's id or a command's name in the tree must
 * be spelled the same in its reader. Readers end in an unconditional return for the last
 * subcommand, so a new one needs its own branch above that.
 */
#include "cli/command_line.hpp"

#include "config/config.hpp"
#include "models/agents.hpp"

namespace zub::cli {
namespace command_line_impl {

// Stores the number under the id "id", the key the readers pass to required_i64. Declaring it
// required and i64 here is what lets them read it without checks of their own.
ArgSpec id_arg(std::string help) { return positional("id", "ID", true, std::move(help), ValueKind::i64); }

CommandSpec command(std::string name, std::string about) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

// Marks the subcommand as required, which sub_of depends on: the readers dereference the chosen
// subcommand without testing for it. A group built with command() instead would break that.
CommandSpec group(std::string name, std::string about) {
  CommandSpec c = command(std::move(name), std::move(about));
  c.subcommand_required = true;
  return c;
}

// The default is given as text even for numeric options, so page 1 is written "1".
ArgSpec with_default(ArgSpec a, std::string value) {
  a.default_value = std::move(value);
  return a;
}

// Needs a match that has a subcommand, as the groups require. The result refers into the parsed
// matches, so it must not outlive them.
const Matches& sub_of(const Matches& m) { return *m.sub; }

// The 0 is a fallback for a lookup that finds nothing, for instance an id spelled differently from
// the tree. It is no valid "not given" marker, since a user can type 0 as well.
std::int64_t required_i64(const Matches& m, const std::string& id) { return m.i64(id).value_or(0); }

// "Executor type (claudecode, joinai, ...)": the agents in the order of their default rows.
std::string executor_help() {
  std::string names;
  for (const AgentInfo* agent : agents_by<&AgentInfo::seed_id>()) {
    // The separator goes before each name but the first, so two agents "a" and "b" give "Executor
    // type (a, b)" with no trailing comma.
    if (!names.empty()) names += ", ";
    names += agent->executor;
  }
  return "Executor type (" + names + ")";
}

}  // namespace command_line_impl

void add_todo_subcommands(CommandSpec& todo) {
  todo.add(command_line_impl::command("create", "Create a new todo")
               .add(positional("title", "TITLE", false, "Todo title (optional if --stdin is used)"))
               .add(option("prompt", 'p', "prompt", "PROMPT", "Prompt content (use --file to load from file)"))
               .add(option("file", 'f', "file", "FILE", "Read prompt from file"))
               .add(flag("stdin", 0, "stdin", "Read todo data from stdin as JSON"))
               .add(option("executor", 'e', "executor", "EXECUTOR", command_line_impl::executor_help()))
               .add(option("workspace", 'w', "workspace", "WORKSPACE", "Working directory"))
               .add(option("tags", 0, "tags", "TAGS", "Tag IDs (comma-separated)"))
               .add(option("schedule", 0, "schedule", "SCHEDULE", "Schedule (cron expression)")));
  // The tag filter is a single number and is typed i64, whereas --tags on create and update is a
  // comma-separated list and therefore stays text at this stage.
  todo.add(command_line_impl::command("list", "List todos")
               .add(option("status", 0, "status", "STATUS", "Filter by status"))
               .add(option("tag", 0, "tag", "TAG", "Filter by tag ID", ValueKind::i64))
               .add(flag("running", 0, "running", "Show only running todos"))
               .add(option("search", 's', "search", "SEARCH", "Search by keyword in title or prompt")));
  todo.add(command_line_impl::command("get", "Get todo details").add(command_line_impl::id_arg("Todo ID")));
  // Apart from the id, everything may be left out and then arrives empty, so the caller can tell
  // an option not given from one given an empty value. Of the options here only --file has a short
  // letter.
  todo.add(command_line_impl::command("update", "Update todo")
               .add(command_line_impl::id_arg("Todo ID"))
               .add(option("title", 0, "title", "TITLE", "New title"))
               .add(option("prompt", 0, "prompt", "PROMPT", "New prompt (use --file to load from file)"))
               .add(option("file", 'f', "file", "FILE", "Read prompt from file"))
               .add(flag("stdin", 0, "stdin", "Read update data from stdin as JSON"))
               .add(option("status", 0, "status", "STATUS", "New status"))
               .add(option("executor", 0, "executor", "EXECUTOR", "New executor type"))
               .add(option("workspace", 0, "workspace", "WORKSPACE", "New working directory"))
               .add(option("tags", 0, "tags", "TAGS", "New tag IDs (comma-separated)"))
               .add(option("schedule", 0, "schedule", "SCHEDULE", "Schedule (cron expression)")));
  todo.add(command_line_impl::command("delete", "Delete todo").add(command_line_impl::id_arg("Todo ID")));
  todo.add(command_line_impl::command("execute", "Execute todo")
               .add(command_line_impl::id_arg("Todo ID"))
               .add(option("message", 'm', "message", "MESSAGE", "Additional message"))
               .add(option("executor", 0, "executor", "EXECUTOR", "Override executor")));
  todo.add(command_line_impl::command("stop", "Stop todo execution").add(command_line_impl::id_arg("Todo ID")));
  todo.add(command_line_impl::command("stats", "Get todo execution stats").add(command_line_impl::id_arg("Todo ID")));
  CommandSpec execution = command_line_impl::group("execution", "Execution records");
  add_execution_subcommands(execution);
  todo.add(std::move(execution));
}

void add_execution_subcommands(CommandSpec& execution) {
  execution.add(
      command_line_impl::command("list", "List execution records for a todo")
          .add(positional("todo_id", "TODO_ID", true, "Todo ID", ValueKind::i64))
          .add(option("status", 0, "status", "STATUS", "Filter by status"))
          .add(command_line_impl::with_default(option("page", 0, "page", "PAGE", "Page number", ValueKind::i64), "1"))
          .add(command_line_impl::with_default(option("limit", 0, "limit", "LIMIT", "Items per page", ValueKind::i64),
                                               "20")));
  execution.add(command_line_impl::command("get", "Get execution record details")
                    .add(command_line_impl::id_arg("Execution record ID")));
  execution.add(
      command_line_impl::command("resume", "Resume a conversation from an execution record")
          .add(command_line_impl::id_arg("Execution record ID"))
          .add(option("message", 'm', "message", "MESSAGE", "Optional message to send (defaults to todo prompt)")));
}

void add_tag_subcommands(CommandSpec& tag) {
  tag.add(command_line_impl::command("list", "List all tags"));
  // The default color is repeated as the fallback in read_tag_action, so the two strings must stay
  // equal.
  tag.add(
      command_line_impl::command("create", "Create a new tag")
          .add(positional("name", "NAME", true, "Tag name"))
          .add(command_line_impl::with_default(option("color", 'c', "color", "COLOR", "Tag color (hex)"), "#1890ff")));
  tag.add(command_line_impl::command("delete", "Delete a tag").add(command_line_impl::id_arg("Tag ID")));
}

void add_daemon_subcommands(CommandSpec& daemon) {
  // The id "run_as_user" differs from the long name "run-as-user"; the reader looks up the id. All
  // six daemon commands declare "system", because read_daemon_action reads that flag before it
  // looks at the command's name.
  daemon.add(command_line_impl::command("install", "Install zub as a system daemon (launchd/systemd/Task Scheduler)")
                 .add(flag("force", 'f', "force", "Force reinstall even if already installed"))
                 .add(flag("system", 0, "system", "Install as system-level service (requires sudo on Linux)"))
                 .add(option("run_as_user", 0, "run-as-user", "RUN_AS_USER",
                             "User to run the service as (system service only, Linux)")));
  daemon.add(command_line_impl::command("uninstall", "Uninstall the zub daemon service")
                 .add(flag("system", 0, "system", "Uninstall system-level service (requires sudo on Linux)")));
  daemon.add(command_line_impl::command("start", "Start the zub daemon service")
                 .add(flag("system", 0, "system", "Start system-level service (requires sudo on Linux)")));
  daemon.add(command_line_impl::command("stop", "Stop the zub daemon service")
                 .add(flag("system", 0, "system", "Stop system-level service (requires sudo on Linux)")));
  daemon.add(command_line_impl::command("restart", "Restart the zub daemon service")
                 .add(flag("system", 0, "system", "Restart system-level service (requires sudo on Linux)")));
  daemon.add(command_line_impl::command("status", "Show daemon service status")
                 .add(flag("system", 0, "system", "Show system-level service status (requires sudo on Linux)"))
                 .add(flag("verbose", 'v', "verbose", "Show detailed status with recent logs")));
}

CommandSpec build_command_tree() {
  CommandSpec root = command_line_impl::command("zub", "AI Todo CLI");
  root.version = "0.1.0";
  // The default URL is only shown in the help and not set as default_value. Without --server the
  // matches hold no text, so cli.server stays empty and the caller can tell that the user chose
  // nothing.
  root.add(option("server", 0, "server", "SERVER",
                  "API server URL (default: from ~/.zub/config.yaml, or " + Config::defaults().server_url() + ")"));
  ArgSpec output = option("output", 'o', "output", "OUTPUT", "Output format", ValueKind::choice);
  // These words are matched by name in parse_command_line, where one without a branch of its own
  // turns into json.
  output.choices = {
      {"json", ""}, {"pretty", ""}, {"raw", "Output raw data without ApiResponse wrapper (best for AI parsing)"}};
  output.default_value = "json";
  root.add(std::move(output));
  root.add(
      option("fields", 'f', "fields", "FIELDS", "Select fields to output (comma-separated, e.g. \"id,title,status\")"));

  root.add(command_line_impl::command("version", "Show version info"));
  root.add(command_line_impl::command("upgrade", "Upgrade zub to the latest version via npm"));
  // The port has no default_value, so leaving it out gives ServerAction::Start an empty port. The
  // 8088 in the help is fixed text, unlike the server URL above, which is taken from
  // Config::defaults().
  root.add(command_line_impl::group("server", "Start the API server")
               .add(command_line_impl::command("start", "Start the API server")
                        .add(option("port", 'p', "port", "PORT",
                                    "Port to listen on (default: from ~/.zub/config.yaml, or 8088)", ValueKind::u16))));
  CommandSpec todo = command_line_impl::group("todo", "Todo management");
  add_todo_subcommands(todo);
  root.add(std::move(todo));
  CommandSpec tag = command_line_impl::group("tag", "Tag management");
  add_tag_subcommands(tag);
  root.add(std::move(tag));
  root.add(command_line_impl::command("stats", "Global statistics"));
  CommandSpec daemon =
      command_line_impl::group("daemon", "Manage zub daemon service (install/uninstall/start/stop/restart/status)");
  add_daemon_subcommands(daemon);
  root.add(std::move(daemon));
  return root;
}

ExecutionAction read_execution_action(const Matches& execution) {
  const Matches& m = command_line_impl::sub_of(execution);
  if (m.name == "list") {
    return {ExecutionAction::List{command_line_impl::required_i64(m, "todo_id"), m.text("status"),
                                  m.i64("page").value_or(1), m.i64("limit").value_or(20)}};
  }
  if (m.name == "get") return {ExecutionAction::Get{command_line_impl::required_i64(m, "id")}};
  return {ExecutionAction::Resume{command_line_impl::required_i64(m, "id"), m.text("message")}};
}

TodoAction read_todo_action(const Matches& todo) {
  const Matches& m = command_line_impl::sub_of(todo);
  if (m.name == "create") {
    return {TodoAction::Create{m.text("title"), m.text("prompt"), m.text("file"), m.flag("stdin"), m.text("executor"),
                               m.text("workspace"), m.text("tags"), m.text("schedule")}};
  }
  if (m.name == "list") return {TodoAction::List{m.text("status"), m.i64("tag"), m.flag("running"), m.text("search")}};
  if (m.name == "get") return {TodoAction::Get{command_line_impl::required_i64(m, "id")}};
  if (m.name == "update") {
    // Not the order of Create: the id leads, and the status sits between the stdin flag and the
    // executor.
    return {TodoAction::Update{command_line_impl::required_i64(m, "id"), m.text("title"), m.text("prompt"),
                               m.text("file"), m.flag("stdin"), m.text("status"), m.text("executor"),
                               m.text("workspace"), m.text("tags"), m.text("schedule")}};
  }
  if (m.name == "delete") return {TodoAction::Delete{command_line_impl::required_i64(m, "id")}};
  if (m.name == "execute")
    return {TodoAction::Execute{command_line_impl::required_i64(m, "id"), m.text("message"), m.text("executor")}};
  if (m.name == "stop") return {TodoAction::Stop{command_line_impl::required_i64(m, "id")}};
  if (m.name == "stats") return {TodoAction::Stats{command_line_impl::required_i64(m, "id")}};
  return {read_execution_action(m)};
}

TagAction read_tag_action(const Matches& tag) {
  const Matches& m = command_line_impl::sub_of(tag);
  if (m.name == "list") return {TagAction::List{}};
  if (m.name == "create") return {TagAction::Create{m.text("name").value_or(""), m.text("color").value_or("#1890ff")}};
  // Reached for "delete", the one tag command not tested above.
  return {TagAction::Delete{command_line_impl::required_i64(m, "id")}};
}

DaemonAction read_daemon_action(const Matches& daemon) {
  const Matches& m = command_line_impl::sub_of(daemon);
  bool system = m.flag("system");
  if (m.name == "install") return {DaemonAction::Install{m.flag("force"), system, m.text("run_as_user")}};
  if (m.name == "uninstall") return {DaemonAction::Uninstall{system}};
  if (m.name == "start") return {DaemonAction::Start{system}};
  if (m.name == "stop") return {DaemonAction::Stop{system}};
  if (m.name == "restart") return {DaemonAction::Restart{system}};
  return {DaemonAction::Status{system, m.flag("verbose")}};
}

Expected<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  // Built on the first call and kept for later ones; C++ makes this initialization happen once
  // even if several threads arrive together.
  static const CommandSpec tree = build_command_tree();
  // A parse that does not yield matches returns its ParseExit to the caller here, so the code
  // below can rely on the tree's rules having been met.
  ZUB_ASSIGN_OR_RETURN(auto parsed, parse_args(tree, args));
  const Matches& m = parsed;
  Cli cli;
  cli.server = m.text("server");
  cli.fields = m.text("fields");
  std::string output = m.text("output").value_or("json");
  cli.output = output == "pretty" ? OutputFormat::pretty : output == "raw" ? OutputFormat::raw : OutputFormat::json;
  // The root is made with command(), not group(), so a line without a subcommand can get this far.
  // The result then has the global options and no command set.
  if (!m.sub) return cli;
  const Matches& s = *m.sub;
  // The server branch reads the port straight from s.sub, which works because the group requires a
  // subcommand and "start" is its only one. The final else stands for "daemon", so a new top-level
  // command without a branch would be read as a daemon action.
  if (s.name == "version")
    cli.command = Commands{Commands::Version{}};
  else if (s.name == "upgrade")
    cli.command = Commands{Commands::Upgrade{}};
  else if (s.name == "server")
    cli.command = Commands{Commands::Server{{ServerAction::Start{s.sub->u16("port")}}}};
  else if (s.name == "todo")
    cli.command = Commands{Commands::Todo{read_todo_action(s)}};
  else if (s.name == "tag")
    cli.command = Commands{Commands::Tag{read_tag_action(s)}};
  else if (s.name == "stats")
    cli.command = Commands{Commands::Stats{}};
  else
    cli.command = Commands{Commands::Daemon{read_daemon_action(s)}};
  return cli;
}

}  // namespace zub::cli
