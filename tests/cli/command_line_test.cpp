/*
 * Feeds argument lists to the command-line parser and compares the outcome with an expected Cli
 * value or with the pieces of a ParseExit: a status and separate text for standard output and
 * standard error. Small builders assemble the expected Cli values, and parse puts a program name
 * in front of the arguments, so the tables hold only what a user types after it. Help and version
 * requests come back as a ParseExit too, with status 0, so a missing value does not by itself mean
 * a usage error. Usage errors and bare command groups end with status 2 and write to standard
 * error.
 */
#include <gtest/gtest.h>

#include "cli/command_line.hpp"

namespace zub::cli::command_line_test {

// The vector is taken by value, so putting the program name in front leaves the caller's table row
// unchanged for later messages. The default program is a full path, yet the expected usage lines
// read "Usage: zub", which shows that the directory part is dropped.
Expected<Cli, ParseExit> parse(std::vector<std::string> args, std::string program = "/usr/local/bin/zub") {
  args.insert(args.begin(), std::move(program));
  return parse_command_line(args);
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + ("'" + a + "'");
  return s;
}

// States json outright, so the rows built on this helper check the parser's default output format
// by value. Rows built by tag, daemon and top rely on whatever a fresh Cli starts with.
Cli with(Commands::Todo todo, OutputFormat output = OutputFormat::json) {
  Cli c;
  c.output = output;
  c.command = Commands{std::move(todo)};
  return c;
}

Cli todo(TodoAction a) { return with(Commands::Todo{std::move(a)}); }
Cli execution(ExecutionAction a) { return todo(TodoAction{std::move(a)}); }
Cli tag(TagAction a) {
  Cli c;
  c.command = Commands{Commands::Tag{std::move(a)}};
  return c;
}
Cli daemon(DaemonAction a) {
  Cli c;
  c.command = Commands{Commands::Daemon{std::move(a)}};
  return c;
}
// Takes a ready Commands value, for commands that have no builder of their own, such as version,
// stats and server start.
Cli top(Commands c) {
  Cli cli;
  cli.command = std::move(c);
  return cli;
}

// Designated initializers leave the other members at their defaults on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST(CommandLine, ParsesEveryCommand) {
  using T = TodoAction;
  using E = ExecutionAction;
  using D = DaemonAction;
  // Options without any command are a successful parse: only the option is set, and the command
  // keeps its default, just as for an empty argument list.
  Cli raw_only;
  raw_only.output = OutputFormat::raw;
  Cli server_only;
  server_only.server = "x";
  Cli pretty_list = with(Commands::Todo{T{T::List{}}}, OutputFormat::pretty);
  Cli fields_list = todo(T{T::List{}});
  fields_list.fields = "id,title";
  // Expected result for `-oraw --fields=id`, where each value is attached to its option instead of
  // following as a separate argument.
  Cli joined_short = tag(TagAction{TagAction::List{}});
  joined_short.output = OutputFormat::raw;
  joined_short.fields = "id";

  struct Case {
    // A value that starts with a dash has to be attached or put after `--`: `--tag=-1` gives -1,
    // `--message=-x` gives "-x", and `get -- -3` gives the id -3. The number 010 is read as
    // decimal 10, not as octal 8.
    std::vector<std::string> args;
    // Holds the defaults as well as the given values: an execution list without options means page
    // 1 and limit 20, and a new tag gets the color "#1890ff". Values are passed on without a check
    // of their meaning, so the status "whatever", page 0, limit 1000 and the color "red" are all
    // accepted here.
    Cli expected;
  } cases[] = {
      {{}, Cli{}},
      {{"-o", "raw"}, raw_only},
      {{"--server", "x"}, server_only},
      {{"--output", "pretty", "todo", "list"}, pretty_list},
      {{"-f", "id,title", "todo", "list"}, fields_list},
      {{"-oraw", "--fields=id", "tag", "list"}, joined_short},
      {{"version"}, top(Commands{Commands::Version{}})},
      {{"upgrade"}, top(Commands{Commands::Upgrade{}})},
      {{"stats"}, top(Commands{Commands::Stats{}})},
      {{"server", "start"}, top(Commands{Commands::Server{{ServerAction::Start{}}}})},
      {{"server", "start", "--port", "0"}, top(Commands{Commands::Server{{ServerAction::Start{0}}}})},
      {{"server", "start", "-p65535"}, top(Commands{Commands::Server{{ServerAction::Start{65535}}}})},
      {{"todo", "create"}, todo(T{T::Create{}})},
      {{"todo", "create", "-f", "prompt.txt"}, todo(T{T::Create{.file = "prompt.txt"}})},
      {{"todo", "create", "Fix login", "-p", "Check the login handler", "-e", "codex", "--tags", "1,2"},
       todo(T{
           T::Create{.title = "Fix login", .prompt = "Check the login handler", .executor = "codex", .tags = "1,2"}})},
      {{"todo", "create", "--stdin", "-w", "/src", "--schedule", "0 0 9 * * *"},
       todo(T{T::Create{.stdin_json = true, .workspace = "/src", .schedule = "0 0 9 * * *"}})},
      {{"todo", "list", "--status", "whatever", "--tag=-1", "--running", "-s", "LOGIN"},
       todo(T{T::List{"whatever", -1, true, "LOGIN"}})},
      {{"todo", "get", "0"}, todo(T{T::Get{0}})},
      {{"todo", "get", "9223372036854775807"}, todo(T{T::Get{9223372036854775807}})},
      {{"todo", "get", "010"}, todo(T{T::Get{10}})},
      {{"todo", "get", "--", "-3"}, todo(T{T::Get{-3}})},
      {{"todo", "update", "5", "--title", "x", "-f", "notes.md", "--stdin"},
       todo(T{T::Update{.id = 5, .title = "x", .file = "notes.md", .stdin_json = true}})},
      {{"todo", "update", "5", "--status", "completed", "--executor", "kimi", "--workspace", "/w", "--tags", "",
        "--schedule", ""},
       todo(T{T::Update{
           .id = 5, .status = "completed", .executor = "kimi", .workspace = "/w", .tags = "", .schedule = ""}})},
      {{"todo", "delete", "5"}, todo(T{T::Delete{5}})},
      {{"todo", "execute", "3", "-m", "also run the tests", "--executor", "kimi"},
       todo(T{T::Execute{3, "also run the tests", "kimi"}})},
      {{"todo", "execute", "3"}, todo(T{T::Execute{3, std::nullopt, std::nullopt}})},
      {{"todo", "execute", "3", "--message=-x"}, todo(T{T::Execute{3, "-x", std::nullopt}})},
      {{"todo", "stop", "4"}, todo(T{T::Stop{4}})},
      {{"todo", "stats", "7"}, todo(T{T::Stats{7}})},
      {{"todo", "execution", "list", "12"}, execution(E{E::List{12, std::nullopt, 1, 20}})},
      {{"todo", "execution", "list", "12", "--status", "failed", "--page", "2", "--limit", "50"},
       execution(E{E::List{12, "failed", 2, 50}})},
      {{"todo", "execution", "list", "12", "--page=0", "--limit=1000"},
       execution(E{E::List{12, std::nullopt, 0, 1000}})},
      {{"todo", "execution", "get", "5"}, execution(E{E::Get{5}})},
      {{"todo", "execution", "resume", "7"}, execution(E{E::Resume{7, std::nullopt}})},
      {{"todo", "execution", "resume", "7", "-m", "again"}, execution(E{E::Resume{7, "again"}})},
      {{"todo", "execution", "resume", "7", "--message=again"}, execution(E{E::Resume{7, "again"}})},
      {{"tag", "create", "urgent"}, tag(TagAction{TagAction::Create{"urgent", "#1890ff"}})},
      {{"tag", "create", "urgent", "--color", "red"}, tag(TagAction{TagAction::Create{"urgent", "red"}})},
      {{"tag", "delete", "3"}, tag(TagAction{TagAction::Delete{3}})},
      {{"daemon", "install", "--system", "--run-as-user", "bob"}, daemon(D{D::Install{false, true, "bob"}})},
      {{"daemon", "install", "-f", "--run-as-user=bob"}, daemon(D{D::Install{true, false, "bob"}})},
      {{"daemon", "uninstall", "--system"}, daemon(D{D::Uninstall{true}})},
      {{"daemon", "start"}, daemon(D{D::Start{false}})},
      {{"daemon", "stop", "--system"}, daemon(D{D::Stop{true}})},
      {{"daemon", "restart"}, daemon(D{D::Restart{false}})},
      {{"daemon", "status", "-v"}, daemon(D{D::Status{false, true}})},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // Has to be an ASSERT, because the next check dereferences r. The streamed r.error() is
    // evaluated only when the assertion fails, so it is not touched on a successful parse.
    ASSERT_TRUE(r.has_value()) << joined(c.args) << "\n" << r.error().err << r.error().out;
    // Compares the whole Cli, so an option that leaks into a field the row does not mention fails
    // the test too.
    EXPECT_TRUE(*r == c.expected) << joined(c.args);
  }
}

#pragma GCC diagnostic pop

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatus2) {
  struct Case {
    // A separate argument that starts with a dash is not taken as an option's value: `--port -1`
    // reports a missing value instead of a bad number. As a positional argument, `-3` is reported
    // as unexpected, with a tip to write `-- -3`.
    std::vector<std::string> args;
    std::string message;  // part of the error text
  } cases[] = {
      {{"todo", "list", "--output", "pretty"}, "unexpected argument '--output' found"},
      {{"--output", "JSON", "stats"},
       "invalid value 'JSON' for '--output <OUTPUT>'\n  [possible values: json, pretty, raw]"},
      {{"--output", "xml", "stats"}, "[possible values: json, pretty, raw]"},
      {{"frob"}, "unrecognized subcommand 'frob'"},
      {{"server", "start", "--port", "65536"}, "65536 is not in 0..=65535"},
      {{"server", "start", "--port", "-1"}, "a value is required for '--port <PORT>' but none was supplied"},
      {{"server", "start", "--port", "0x50"}, "invalid value '0x50' for '--port <PORT>'"},
      {{"todo", "--version"}, "unexpected argument '--version' found"},
      {{"todo", "create", "a", "b"}, "unexpected argument 'b' found"},
      {{"todo", "update", "5", "Better title"}, "unexpected argument 'Better title' found"},
      {{"todo", "update", "5", "-p", "x"}, "unexpected argument '-p' found"},
      {{"todo", "get"}, "the following required arguments were not provided:\n  <ID>"},
      {{"todo", "get", "-3"}, "unexpected argument '-3' found\n\n  tip: to pass '-3' as a value, use '-- -3'"},
      {{"todo", "get", "abc"}, "invalid value 'abc' for '<ID>': invalid digit found in string"},
      {{"todo", "get", "1.5"}, "invalid value '1.5' for '<ID>'"},
      {{"todo", "get", "0x10"}, "invalid value '0x10' for '<ID>'"},
      {{"todo", "get", "9223372036854775808"}, "number too large to fit in target type"},
      {{"todo", "get", "1", "2"}, "unexpected argument '2' found"},
      {{"todo", "list", "--tag", "x"}, "invalid value 'x' for '--tag <TAG>'"},
      {{"todo", "list", "--tag", "-1"}, "a value is required for '--tag <TAG>'"},
      {{"todo", "list", "--running", "true"}, "unexpected argument 'true' found"},
      {{"todo", "list", "--running=true"}, "unexpected value 'true' for '--running' found"},
      {{"todo", "list", "--status", "a", "--status", "b"}, "cannot be used multiple times"},
      {{"todo", "execute", "3", "-m", "-x"}, "a value is required for '--message <MESSAGE>'"},
      {{"todo", "execute", "3", "-m"}, "a value is required for '--message <MESSAGE>'"},
      {{"todo", "execution", "list"}, "<TODO_ID>"},
      {{"todo", "execution", "list", "abc"}, "invalid value 'abc' for '<TODO_ID>'"},
      {{"todo", "execution", "list", "12", "--limit", "ten"}, "invalid value 'ten' for '--limit <LIMIT>'"},
      {{"todo", "execution", "get", "5", "6"}, "unexpected argument '6' found"},
      {{"tag", "create"}, "<NAME>"},
      {{"tag", "delete", "x"}, "invalid value 'x' for '<ID>'"},
      {{"tag", "list", "x"}, "unexpected argument 'x' found"},
      {{"daemon", "start", "--force"}, "unexpected argument '--force' found"},
      {{"todo", "--", "list"}, "unexpected argument 'list' found"},
      {{"todo", "--stdin"}, "unexpected argument '--stdin' found"},
      {{"todo", "--"}, "'zub todo' requires a subcommand but one was not provided"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r.has_value()) << joined(c.args);
    EXPECT_EQ(r.error().status, 2) << joined(c.args);
    EXPECT_EQ(r.error().out, "") << joined(c.args);
    // Calling rfind with position 0 can match only at the very start, so this is a prefix test:
    // the text has to begin with "error: ", not merely contain it.
    EXPECT_EQ(r.error().err.rfind("error: ", 0), 0u) << r.error().err;
    // Only a part of the text is compared, so a row can name the one phrase that tells its error
    // from the others.
    EXPECT_NE(r.error().err.find(c.message), std::string::npos) << joined(c.args) << "\n" << r.error().err;
    EXPECT_NE(r.error().err.find("Usage: zub"), std::string::npos) << r.error().err;
  }
  // The usage line names the subcommand and uses the program's file name.
  auto r = parse({"todo", "get", "x"}, "./build/zubx");
  // The path ./build/zubx has to shorten to zubx, and the usage line has to carry the full chain
  // of subcommands with its argument.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().err.find("\n\nUsage: zubx todo get <ID>\n"), std::string::npos) << r.error().err;
}

TEST(CommandLine, HelpAndVersion) {
  // Both spellings print name and version to standard output with status 0, although the result is
  // held in the error side of the Expected.
  for (auto flag : {"--version", "-V"}) {
    auto r = parse({flag});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().out, "zub 0.1.0\n");
    EXPECT_EQ(r.error().err, "");
  }

  auto top = parse({"--help"});
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().status, 0);
  const std::string& h = top.error().out;
  EXPECT_EQ(h.rfind("AI Todo CLI\n\nUsage: zub [OPTIONS] [COMMAND]\n", 0), 0u) << h;
  // Each search starts where the previous name was found, so the commands have to be listed in
  // exactly this order. Once a name is missing, at becomes npos and the names after it fail as
  // well.
  std::size_t at = 0;
  for (auto name : {"  version ", "  upgrade ", "  server ", "  todo ", "  tag ", "  stats ", "  daemon ", "  help "}) {
    std::size_t found = h.find(name, at);
    EXPECT_NE(found, std::string::npos) << name;
    at = found;
  }
  EXPECT_NE(h.find("Output raw data without ApiResponse wrapper (best for AI parsing)"), std::string::npos);
  EXPECT_NE(h.find("Manage zub daemon service (install/uninstall/start/stop/restart/status)"), std::string::npos);
  EXPECT_NE(h.find("-V, --version"), std::string::npos);

  // `help todo` and `todo --help` give the same text on standard output.
  auto via_help = parse({"help", "todo"});
  auto via_flag = parse({"todo", "--help"});
  ASSERT_FALSE(via_help.has_value());
  ASSERT_FALSE(via_flag.has_value());
  EXPECT_EQ(via_help.error().status, 0);
  EXPECT_EQ(via_help.error().out, via_flag.error().out);
  EXPECT_NE(via_help.error().out.find("Usage: zub todo <COMMAND>"), std::string::npos);
  EXPECT_EQ(via_help.error().out.find("--version"), std::string::npos);

  auto create = parse({"todo", "help", "create"});
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().status, 0);
  for (auto text : {"Usage: zub todo create [OPTIONS] [TITLE]", "Todo title (optional if --stdin is used)",
                    "-p, --prompt <PROMPT>", "--stdin", "Read todo data from stdin as JSON"}) {
    EXPECT_NE(create.error().out.find(text), std::string::npos) << text << "\n" << create.error().out;
  }
  // The default shown in the help has to agree with the limit of 20 that the parser fills in when
  // --limit is left out.
  auto list = parse({"todo", "execution", "list", "-h"});
  ASSERT_FALSE(list.has_value());
  EXPECT_NE(list.error().out.find("[default: 20]"), std::string::npos) << list.error().out;

  // Asking for help on an unknown name is a usage error, so the status is 2 and not the 0 of a
  // successful help request.
  auto unknown = parse({"help", "nope"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().status, 2);
}

TEST(CommandLine, BareGroupsPrintTheirHelpOnStandardError) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"server"}, {"todo"}, {"todo", "execution"}, {"tag"}, {"daemon"}}) {
    auto r = parse(args);
    ASSERT_FALSE(r.has_value()) << joined(args);
    EXPECT_EQ(r.error().status, 2);
    EXPECT_EQ(r.error().out, "");
    // Works on a copy, because args is still needed unchanged for the message of the final
    // comparison.
    std::vector<std::string> help_args = args;
    help_args.push_back("--help");
    auto help = parse(help_args);
    ASSERT_FALSE(help.has_value());
    EXPECT_EQ(r.error().err, help.error().out) << joined(args);
  }
}

}  // namespace zub::cli::command_line_test
