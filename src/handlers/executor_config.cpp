/*
 * Serves the executor rows over HTTP and keeps the adapter registry in step with them. Detecting
 * and testing begin alike: the row gives a program text, and detect_binary decides whether it
 * leads anywhere. A test then runs that text with "--version", either waiting for it or leaving
 * the wait to the runtime, and both ways build the run and read its result through the same two
 * helpers. An update writes the row, reads it back and only then touches the registry.
 */
#include "handlers/executor_config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "adapters/executor_registry.hpp"
#include "common/process.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "db/executor_config.hpp"
#include "http/body.hpp"

namespace zub::handlers {

namespace executor_config_impl {

// These routes report database errors with their own text, record-not-found included.
http::AppError internal(const db::DbError& e) { return http::AppError::Internal(e.to_string()); }

// The row's program text: its path, or the row name when the path is empty.
Expected<std::string, http::AppError> program_text(const AppState& state, const std::string& name) {
  // The path is returned as stored: "~/bin/x" keeps its tilde, which detect_binary expands only
  // for its own lookup. A row "x" with an empty path gives "x", a bare name.
  ZUB_ASSIGN_OR_RETURN(auto row, db::get_executor_by_name(*state.db, name).transform_error(internal));
  if (!row) return unexpected(http::AppError::NotFound());
  return row->path.empty() ? name : row->path;
}

bool exists(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as absent, a folder that may not be searched included.
  return ::stat(path.c_str(), &st) == 0;
}

ExecutorTestResult failed(std::string error) { return ExecutorTestResult{false, std::nullopt, std::move(error)}; }

}  // namespace executor_config_impl

BinaryLookup detect_binary(std::string_view program) {
  using namespace executor_config_impl;
  std::string text(program);
  if (text.starts_with('~')) {
    // Only the "~" is replaced: with home "/home/u", "~/bin/x" becomes "/home/u/bin/x". Without a
    // home folder the text keeps its tilde and is looked up like that.
    if (auto home = home_dir()) text = decode_utf8_lossy(*home) + text.substr(1);
  }
  // A text with a NUL byte names nothing on disk.
  if (text.find('\0') != std::string::npos) return {};
  // A separator anywhere makes the text a path, so "bin/x" is looked up from the server's working
  // folder and not on PATH. The answer holds the expanded text, with links left unresolved.
  if (text.starts_with('/') || text.find_first_of("/\\") != std::string::npos) {
    if (exists(text)) return {true, text};
    return {};
  }
  const char* path = std::getenv("PATH");
  // With PATH unset a bare name is not found; no default folders are tried.
  if (!path) return {};
  if (auto found = find_executable(text, path)) return {true, std::move(found)};
  return {};
}

namespace executor_config_impl {

RunOptions version_run(const std::string& program, std::chrono::seconds limit) {
  RunOptions options;
  // The program is one element of the argument list, so a space in its path does not split it.
  options.argv = {program, "--version"};
  options.time_limit = limit;
  return options;
}

ExecutorTestResult version_result(const Expected<RunResult, RunError>& run, std::chrono::seconds limit) {
  if (!run) {
    // A timeout is told apart from the other run errors and names the limit: 10 seconds gives
    // "Execution timed out (10s)".
    if (run.error().timed_out) return failed(fmt::format("Execution timed out ({}s)", limit.count()));
    return failed("Failed to execute: " + run.error().text);
  }
  std::string out_text = decode_utf8_lossy(run->out);
  // Error output is used only when standard output has no bytes at all. The test comes before
  // trimming, so a lone newline on standard output still wins and gives an empty text.
  std::string text = out_text.empty() ? decode_utf8_lossy(run->err) : std::move(out_text);
  // A non-zero exit is a completed run: the flag is false, but the output is kept and no error
  // text is set.
  return ExecutorTestResult{run->status.code == 0, std::string(text::trim(text)), std::nullopt};
}

}  // namespace executor_config_impl

ExecutorTestResult run_version_check(const std::string& program, std::chrono::seconds limit) {
  using namespace executor_config_impl;
  return version_result(run_and_wait(version_run(program, limit)), limit);
}

void start_version_check(Runtime& runtime, const std::string& program, std::chrono::seconds limit,
                         std::function<void(ExecutorTestResult)> done) {
  using namespace executor_config_impl;
  // The callback owns `done` and the limit, since it may run after this function has returned.
  run_and_wait_async(
      runtime, version_run(program, limit),
      [limit, done = std::move(done)](Expected<RunResult, RunError> run) { done(version_result(run, limit)); });
}

namespace executor_config {

Expected<std::vector<ExecutorConfig>, http::AppError> list_executors(const AppState& state) {
  ZUB_ASSIGN_OR_RETURN(auto rows, db::get_executors(*state.db).transform_error(executor_config_impl::internal));
  return rows;
}

Expected<ExecutorConfig, http::AppError> update_executor(const AppState& state, const std::string& name,
                                                         const UpdateExecutorRequest& body) {
  using namespace executor_config_impl;
  auto written = db::update_executor(*state.db, name, body.path, body.enabled, body.display_name, body.session_dir);
  if (!written) return unexpected(internal(written.error()));
  // The body may leave members out, so the row is read again to get the path and enabled flag now
  // in force. A name without a row ends in NotFound here, before the registry is touched.
  ZUB_ASSIGN_OR_RETURN(auto row, db::get_executor_by_name(*state.db, name).transform_error(internal));
  if (!row) return unexpected(http::AppError::NotFound());
  const ExecutorConfig& executor = *row;
  // The registry follows the row as it is now, whatever the body changed.
  if (executor.enabled) {
    state.executor_registry->register_by_name(executor.name, executor.path);
  } else if (auto type = ExecutorRegistry::type_of_row(executor.name)) {
    state.executor_registry->unregister(*type);
  }
  // `executor` refers into this row, so the move has to stay after its last use.
  return std::move(*row);
}

Expected<ExecutorDetectResult, http::AppError> detect_executor(const AppState& state, const std::string& name) {
  ZUB_ASSIGN_OR_RETURN(auto program, executor_config_impl::program_text(state, name));
  auto lookup = detect_binary(program);
  return ExecutorDetectResult{lookup.found, std::move(lookup.resolved)};
}

Expected<ExecutorTestResult, http::AppError> test_executor(const AppState& state, const std::string& name,
                                                           std::chrono::seconds limit) {
  ZUB_ASSIGN_OR_RETURN(auto program, executor_config_impl::program_text(state, name));
  // A program that is not found is a result with an error text, not an AppError; only a failed
  // read or an unknown row is one.
  if (!detect_binary(program).found) return executor_config_impl::failed("Binary not found: " + program);
  // The stored text is run as it is: no "~" expansion, a bare name found by the system's search.
  return run_version_check(program, limit);
}

http::Response test_executor_route(const AppState& state, const std::string& name, std::chrono::seconds limit) {
  // The row and the lookup are settled before anything is deferred, so these failures are answered
  // at once.
  auto program = executor_config_impl::program_text(state, name);
  if (!program) return program.error().into_response();
  if (!detect_binary(*program).found) {
    return http::respond(
        Expected<ExecutorTestResult, http::AppError>(executor_config_impl::failed("Binary not found: " + *program)));
  }
  if (!state.runtime)
    return http::respond(Expected<ExecutorTestResult, http::AppError>(run_version_check(*program, limit)));
  // The stored text is run as it is: no "~" expansion, a bare name found by the system's search.
  return http::Response::deferred(
      [runtime = state.runtime, program = std::move(*program), limit](http::Response::Reply reply) {
        // The callback takes over the reply, and the lambda around it holds its own copies of the
        // runtime handle, program and limit, so nothing refers back to this call's arguments once
        // it has returned.
        start_version_check(*runtime, program, limit, [reply = std::move(reply)](ExecutorTestResult result) {
          reply(http::respond(Expected<ExecutorTestResult, http::AppError>(std::move(result))));
        });
      });
}

}  // namespace executor_config

void add_executor_config_routes(http::Router& router, const AppState& state, std::chrono::seconds test_limit) {
  using namespace executor_config;
  router.get("/xyz/executors", [state](http::Request&) { return http::respond(list_executors(state)); });
  router.put("/xyz/executors/{name}", [state](http::Request& req) {
    // The name is copied into a string of its own before the request is handed to the body parser.
    std::string name(req.param("name"));
    auto body = http::ApiJson<UpdateExecutorRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(update_executor(state, name, body->value));
  });
  router.post("/xyz/executors/{name}/detect", [state](http::Request& req) {
    return http::respond(detect_executor(state, std::string(req.param("name"))));
  });
  // The program is waited for without holding a thread: the answer comes later.
  router.post("/xyz/executors/{name}/test", [state, test_limit](http::Request& req) {
    return test_executor_route(state, std::string(req.param("name")), test_limit);
  });
}

}  // namespace zub::handlers
