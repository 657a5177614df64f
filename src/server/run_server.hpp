// The long-running server: the start-up sequence (configuration, logger, database, executor
// rows and registry, event channel, task manager, application, listener) and the serve loop.
// Call once per process, from the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace zub::server {

// Runs the start-up in order, then serves until the process is ended from outside; `port`
// overrides the configured one. Never returns. SIGTERM, SIGINT or SIGHUP (a closed terminal) stops
// the server in order (server/orderly_stop.hpp) and exits with status 0, or 1 when the stop could
// not store everything it had accepted; a second SIGTERM or SIGINT ends it at once. Failures that end the start-up
// write their line and end the process at once: on standard error with status 101 when the runtime cannot be built, on
// standard error with status 1 when the database cannot be opened or the listener cannot be bound, in the log with
// status 1 when the scheduler cannot be created.
int run_server(std::optional<std::uint16_t> port);

// Creates `dir` and its missing ancestors: a folder named ".zub" readable by its owner only,
// every other one with permissions 0777 before the umask. An existing folder is left as it is.
std::error_code create_data_dir(const std::string& dir);

}  // namespace zub::server
