// Process entry of zub: the command line decides between the server, the commands handled
// here (`version`, `upgrade`) and the command-line client and service control.
#include <iostream>

#include "cli/entry.hpp"
#include "cli/output.hpp"
#include "cli/process_entry.hpp"
#include "server/run_server.hpp"

int main(int argc, char** argv) {
  auto outcome = zub::cli::run_cli(argc, argv);
  switch (outcome.action) {
    case zub::cli::EntryAction::exit:
      return outcome.exit_status;
    case zub::cli::EntryAction::show_version: {
      zub::cli::print_version(std::cout);
      auto written = zub::commands::finish_output(std::cout);
      if (written) return 0;
      std::cerr << written.error() << '\n' << std::flush;
      return 1;
    }
    case zub::cli::EntryAction::upgrade:
      return zub::cli::run_upgrade();
    case zub::cli::EntryAction::run_server:
      std::cout << "Starting zub server...\n" << std::flush;
      return zub::server::run_server(outcome.port);
  }
  return 0;
}
