/*
 * Adapts run_and_wait to the two result shapes callers use; both entry points share run() and
 * differ in the capture flag.
 */
#include "cli/program_runner.hpp"

namespace zub::cli {
namespace program_runner_impl {

ProgramStatus status_of(const ExitStatus& s) {
  ProgramStatus status;
  // A missing code becomes 0, so `code` means something only when `exited` is true. With no code
  // and signal 9 the result is false, 0, 9, and success() is false.
  status.exited = s.code.has_value();
  status.code = s.code.value_or(0);
  status.signal = s.signal.value_or(0);
  return status;
}

Expected<RunResult, std::string> run(const std::vector<std::string>& argv, const Environment& env, bool capture) {
  RunOptions options;
  options.argv = argv;
  options.env = env;
  options.capture = capture;
  auto result = run_and_wait(options);
  // Only the error's text is passed on.
  if (!result) return unexpected(std::move(result).error().text);
  return std::move(result).value();
}

}  // namespace program_runner_impl

Expected<ProgramStatus, std::string> run_program(const std::vector<std::string>& argv, const Environment& env) {
  ZUB_ASSIGN_OR_RETURN(auto run, program_runner_impl::run(argv, env, false));
  return program_runner_impl::status_of(run.status);
}

Expected<CapturedRun, std::string> run_program_captured(const std::vector<std::string>& argv, const Environment& env) {
  ZUB_ASSIGN_OR_RETURN(auto run, program_runner_impl::run(argv, env, true));
  return CapturedRun{program_runner_impl::status_of(run.status), std::move(run.out), std::move(run.err)};
}

}  // namespace zub::cli
