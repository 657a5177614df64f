// The run task of one execution: runs the agent in a process group of its own, feeds its output
// through the output pipeline, waits for the group or a cancel, and finishes the record, the
// todo and the TaskManager entry. Owns its input; nothing waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/code_executor.hpp"
#include "common/runtime.hpp"
#include "engine/exec_event.hpp"
#include "engine/execution_store.hpp"
#include "engine/log_folder.hpp"
#include "engine/output_pipeline.hpp"
#include "engine/task_manager.hpp"

namespace zub {

// Pauses between the attempts of the write that ends a run: the first, doubled after every
// failure up to the last. A failure that can pass (the database busy, the disk full) is tried
// until it succeeds or the server ends; any other is logged and dropped.
struct FinalWriteRetry {
  std::chrono::milliseconds first{100};
  std::chrono::milliseconds longest{30000};
};

struct RunTaskInput {
  std::string task_id;
  std::int64_t todo_id = 0;
  std::string todo_title;  // empty when the todo could not be read
  std::int64_t record_id = 0;
  std::string executable_path;
  std::vector<std::string> args;
  std::optional<std::string> workspace;    // none: the server's own working directory
  std::shared_ptr<CodeExecutor> executor;  // this execution's own adapter instance
  std::shared_ptr<ExecutionStore> store;
  std::shared_ptr<TaskManager> task_manager;
  std::shared_ptr<EventSender> tx;
  std::shared_ptr<CancelSignal> cancel;
  Runtime* runtime = nullptr;             // outlives the task
  std::shared_ptr<LogFolder> log_folder;  // none: the record's live log is left as it is
  FinalWriteRetry final_write_retry;
};

// The closing texts of a run.
inline constexpr const char* kCancelledRecordResult = "任务已被手动停止";
inline constexpr const char* kCancelledEntry = "Execution cancelled by user";
inline constexpr const char* kCancelledFinishedResult = "Task was cancelled by user";
// A run ended because its record or its todo no longer exists (as the start-up says of a record
// whose todo is gone).
inline constexpr const char* kGoneResult = "任务已被删除";

boost::asio::awaitable<void> run_task(RunTaskInput input);

namespace run_task_impl {
// Completes once `signal` has fired (a cancel, or its last sender dropped). The signal may outlive
// the wait and the io_context it ran on (a task list destroyed after its runtime): a fire after
// the wait is gone reaches nothing.
boost::asio::awaitable<void> wait_for_cancel(std::shared_ptr<CancelSignal> signal);
}  // namespace run_task_impl

// Starts run_task on one of the runtime's run threads (run_executor) and returns at once.
void spawn_run_task(RunTaskInput input);

}  // namespace zub
