/*
 * Turns argv into a CliOutcome. run_cli parses first, and a parse that ends early brings its own
 * texts and status to print. Otherwise the command decides: server, version, upgrade or no command
 * only set an action for the caller, while the rest run to their end here. run_client_or_daemon
 * handles the daemon command and passes others to run_client_command with the process's streams.
 */
#include "cli/entry.hpp"

#include <unistd.h>

#include <iostream>

#include "cli/daemon.hpp"
#include "cli/output.hpp"

namespace zub::cli {

int run_client_command(const Cli& cli, commands::Io io) {
  if (!cli.command) return 0;
  commands::Cli client;
  client.server = cli.server;
  client.fields = cli.fields;
  client.output = cli.output;
  if (const auto* t = std::get_if<Commands::Todo>(&cli.command->command)) {
    client.command.command = t->action;
  } else if (const auto* g = std::get_if<Commands::Tag>(&cli.command->command)) {
    client.command.command = g->action;
  } else if (std::holds_alternative<Commands::Stats>(cli.command->command)) {
    client.command.command = commands::ClientCommand::Stats{};
  } else {
    return 0;
  }
  auto result = commands::run_command(client, io);
  // Flushed even after a failed command, but a flush error only replaces a success, so the
  // command's own error stays the one reported.
  auto written = commands::finish_output(io.out);
  if (result && !written) result = unexpected(std::move(written).error());
  if (!result) {
    commands::print_structured_error(result.error(), io.err);
    return 1;
  }
  return 0;
}

int run_client_or_daemon(const Cli& cli, const char* argv0) {
  if (!cli.command) return 0;
  if (const auto* d = std::get_if<Commands::Daemon>(&cli.command->command)) {
    daemon::Context ctx = daemon::Context::from_process(argv0);
    return daemon::handle_daemon_command(d->action, ctx);
  }
  return run_client_command(cli, commands::Io{std::cin, std::cout, std::cerr, STDIN_FILENO});
}

CliOutcome run_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(args);
  CliOutcome outcome;
  if (!parsed) {
    std::cout << parsed.error().out;
    auto written = commands::finish_output(std::cout);
    std::cerr << parsed.error().err << std::flush;
    outcome.exit_status = parsed.error().status;
    // Help that could not be written turns status 0 into 1; a usage error keeps its own status.
    if (!written && outcome.exit_status == 0) {
      std::cerr << written.error() << '\n' << std::flush;
      outcome.exit_status = 1;
    }
    return outcome;
  }
  outcome.cli = std::move(*parsed);
  const Cli& cli = outcome.cli;
  if (!cli.command) {
    outcome.action = EntryAction::run_server;
    return outcome;
  }
  const auto& command = cli.command->command;
  if (const auto* s = std::get_if<Commands::Server>(&command)) {
    outcome.action = EntryAction::run_server;
    // std::get throws std::bad_variant_access for any alternative but Start, so a further server
    // action needs its own branch.
    outcome.port = std::get<ServerAction::Start>(s->action.action).port;
  } else if (std::holds_alternative<Commands::Version>(command)) {
    outcome.action = EntryAction::show_version;
  } else if (std::holds_alternative<Commands::Upgrade>(command)) {
    outcome.action = EntryAction::upgrade;
  } else {
    // With argc 0, argv[0] is a null pointer, hence the empty string.
    outcome.exit_status = run_client_or_daemon(cli, argc > 0 ? argv[0] : "");
  }
  return outcome;
}

}  // namespace zub::cli
