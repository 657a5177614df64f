// The executor routes under "/xyz/executors": list the executor rows, change one (the registry
// follows at once), find an executor's program, and try it with "--version". Stateless; safe to
// run on many worker threads at once. The program test blocks its worker for up to its limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"
#include "models/requests.hpp"
#include "models/todo.hpp"

namespace zub::handlers {

// Where a program text leads: `resolved` is present exactly when the program was found.
struct BinaryLookup {
  bool found = false;
  std::optional<std::string> resolved;

  bool operator==(const BinaryLookup&) const = default;
};

// Looks a program up on this machine. A leading "~" becomes the home folder (when there is one);
// a text that is absolute or holds "/" or "\" is found when anything exists at that path (links
// followed, folders included); a bare name is searched in the folders of PATH for an executable
// regular file. Touches neither the database nor the registry.
BinaryLookup detect_binary(std::string_view program);

// Runs `program --version` (the text exactly as given, a bare name found on PATH by the system)
// with standard input on /dev/null and both outputs captured, in the server's process group.
// Blocks until the program has exited and closed its outputs, or until `limit` has passed; a
// program still running then is left to run and reaped in the background.
ExecutorTestResult run_version_check(const std::string& program, std::chrono::seconds limit);

// The same check without holding a thread: the program is waited for on the runtime, and
// `done` gets the result there.
void start_version_check(Runtime& runtime, const std::string& program, std::chrono::seconds limit,
                         std::function<void(ExecutorTestResult)> done);

namespace executor_config {

inline constexpr std::chrono::seconds kTestTimeLimit{10};

// Every executor row by id.
Expected<std::vector<ExecutorConfig>, http::AppError> list_executors(const AppState& state);

// Writes the given members of the row `name`, then registers a fresh adapter with the row's path
// (enabled) or removes the adapter of its type (disabled). An unknown name gives NotFound.
Expected<ExecutorConfig, http::AppError> update_executor(const AppState& state, const std::string& name,
                                                         const UpdateExecutorRequest& body);

// detect_binary on the row's path, or on `name` when the path is empty.
Expected<ExecutorDetectResult, http::AppError> detect_executor(const AppState& state, const std::string& name);

// run_version_check on the row's path (or `name`) once detect_binary has found it; every outcome
// of the program is a success of the route.
Expected<ExecutorTestResult, http::AppError> test_executor(const AppState& state, const std::string& name,
                                                           std::chrono::seconds limit = kTestTimeLimit);

// The route's answer: the checks of test_executor at once, then the program's run awaited on
// the state's runtime without holding a thread (an answer that comes later; see
// http::Response::later). Without a runtime the run is waited for here.
http::Response test_executor_route(const AppState& state, const std::string& name,
                                   std::chrono::seconds limit = kTestTimeLimit);

}  // namespace executor_config

// GET "/xyz/executors", PUT "/xyz/executors/{name}", POST "/xyz/executors/{name}/detect" and
// POST "/xyz/executors/{name}/test" (whose program run is bounded by `test_limit`).
void add_executor_config_routes(http::Router& router, const AppState& state,
                                std::chrono::seconds test_limit = executor_config::kTestTimeLimit);

}  // namespace zub::handlers
