// The command-line side of the process entry: parses the arguments, runs the client and
// service-control commands, and tells the entry point what is left for it to do.
// Call once per process from the main thread; it uses the standard streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/commands.hpp"

namespace zub::cli {

enum class EntryAction {
  exit,          // done here: end the process with `exit_status`
  run_server,    // no subcommand or `server start`: print the start line and run the server
  show_version,  // `version`: print the build lines
  upgrade,       // `upgrade`: reinstall through npm
};

struct CliOutcome {
  EntryAction action = EntryAction::exit;
  int exit_status = 0;
  std::optional<std::uint16_t> port;  // for run_server: the `--port` of `server start`
  Cli cli;                            // the parsed command line (empty after a parse exit)
};

// Parses argv; help, version and usage errors are printed here (status 0 or 2). `todo`, `tag`
// and `stats` run the client (a failure is the one-line JSON error on standard error, status
// 1); `daemon` runs the service control.
CliOutcome run_cli(int argc, char** argv);

// The client and service-control part of run_cli for an already parsed command line.
int run_client_or_daemon(const Cli& cli, const char* argv0);

// Runs a parsed `todo`, `tag` or `stats` command on the given streams; returns the exit status.
int run_client_command(const Cli& cli, commands::Io io);

}  // namespace zub::cli
