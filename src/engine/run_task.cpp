#include "engine/run_task.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "common/memory_return.hpp"
#include "common/process.hpp"
#include "common/runtime_asio.hpp"
#include "common/work_lane.hpp"

namespace zub {
namespace run_task_impl {

namespace asio = boost::asio;

constexpr const char* kLog = "zub::executor_service";

// Clears the signal's callback when it goes.
struct CancelUnhook {
  CancelSignal& signal;
  ~CancelUnhook() { signal.on_fire(nullptr); }
};

asio::awaitable<void> wait_for_cancel(std::shared_ptr<CancelSignal> signal) {
  auto wakeup = std::make_shared<broadcast_detail::Wakeup>();
  signal->on_fire([wakeup] { wakeup->notify(); });
  // The wake-up's channel belongs to this coroutine's io_context: the signal lets go of it when
  // the wait ends, however it ends (a fire, the other branch winning, or the frame destroyed with
  // its io_context).
  const CancelUnhook unhook{*signal};
  while (!signal->fired()) {
    const bool woken = co_await wakeup->wait();
    if (!woken) break;  // the other branch won
  }
  co_return;
}

class RunTask {
 public:
  explicit RunTask(RunTaskInput in) : in_(std::move(in)), name_(to_text(in_.executor->executor_type())) {}

  asio::awaitable<void> run() {
    const auto start = std::chrono::steady_clock::now();
    send(events::Started{in_.task_id, in_.todo_id, in_.todo_title, name_});
    send(events::Output{in_.task_id, ParsedLogEntry::create("info", fmt::format("Starting {}", name_))});

    auto executor = co_await asio::this_coro::executor;
    SpawnOptions options;
    options.program = in_.executable_path;
    options.args = in_.args;
    options.working_dir = in_.workspace;
    // Checked here so that a missing folder is not reported as a missing agent program.
    if (std::error_code ec;
        in_.workspace && std::filesystem::status(*in_.workspace, ec).type() == std::filesystem::file_type::not_found) {
      co_await not_started(fmt::format("Working directory does not exist: {}", *in_.workspace));
      co_return;
    }
    ZLOG_DEBUG(kLog, "Spawning executor executable={} arg_count={}", in_.executable_path, in_.args.size());
    auto spawned = ChildProcess::spawn(executor, options);
    if (!spawned) {
      co_await not_started(fmt::format("Failed to spawn executor: {}", spawned.error()));
      co_return;
    }
    ChildProcess child = std::move(*spawned);

    // The pid on the record says its agent started: a record still running at the next start
    // without one never started its agent, and the chat messages it answers are answered again.
    // Written right after the spawn, in the interactive line of writers so that it is not held
    // behind other runs' log batches: only a crash in between runs them twice.
    if (child.pid() > 0) {
      co_await blocking([&] {
        ScopedWorkLane lane(WorkLane::ending);
        if (auto stored = store().update_execution_record_pid(in_.record_id, child.pid()); !stored)
          ZLOG_ERROR(kLog, "Failed to store the pid of execution record {}: {}", in_.record_id, stored.error());
      });
    }

    state_ = std::make_shared<PipelineState>(*in_.runtime, in_.store, in_.record_id, in_.executor->new_log_digest());
    // A batch that finds the record or its todo gone ends the agent, as an import does.
    state_->on_record_gone = [cancel = in_.cancel] { cancel->fire(CancelCause::row_gone); };
    in_.task_manager->count_unstored(
        in_.task_id, [state = state_] { return state->entries_added.load() - state->entries_stored.load(); });
    in_.task_manager->show_unstored(in_.task_id, [state = state_] { return state->unstored_log(); });
    ReaderContext ctx{in_.task_id, in_.executor, in_.tx, state_, {}};
    readers_ = std::make_shared<TaskGroup>();
    if (auto out = child.take_stdout()) {
      readers_->add();
      spawn_in_group(executor, stdout_reader(std::move(*out), ctx), readers_);
    }
    if (auto err = child.take_stderr()) {
      readers_->add();
      spawn_in_group(executor, stderr_reader(std::move(*err), ctx), readers_);
    }
    flusher_ = std::make_shared<FlusherControl>(executor);
    asio::co_spawn(executor, log_flusher(state_, flusher_), asio::detached);

    // The agent's whole group ending, or a cancel; the cancel is looked at first.
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (wait_for_cancel(in_.cancel) || child.wait());
    if (in_.cancel->fired() || outcome.index() == 0) {
      co_await cancelled(child);
    } else {
      co_await finished(std::get<1>(std::move(outcome)), start);
    }
    co_return;
  }

 private:
  ExecutionStore& store() { return *in_.store; }

  template <class F>
  asio::awaitable<void> blocking(F f) {
    co_await run_blocking(*in_.runtime, std::move(f));
  }

  void send(ExecEvent event) { send_event(in_.tx, std::move(event)); }

  void send_finished(bool success, std::string result) {
    send(events::Finished{in_.task_id, in_.todo_id, in_.todo_title, name_, success, std::move(result)});
  }

  // Ends a run whose agent never started: the reason as its last log entry and its result.
  asio::awaitable<void> not_started(const std::string& message) {
    send(events::Output{in_.task_id, ParsedLogEntry::create("error", message)});
    send_finished(false, message);
    // The record would otherwise stay "running" with nothing left to finish it.
    RunEnd end;
    end.record_id = in_.record_id;
    end.todo_id = in_.todo_id;
    end.status = ExecutionStatus::failed;
    end.result = message;
    end.todo_status = TodoStatus::failed;
    co_await store_end(std::move(end));
    in_.task_manager->remove(in_.task_id);
    co_return;
  }

  // Stores the end of a run: the record and its todo in one write, before anything else at the
  // end. A failure that can pass (a full disk, a database locked past its wait) is tried again
  // until it succeeds, with a pause that grows after each failure (final_write_retry), every
  // failure logged at ERROR, without holding a thread while it waits; the record and the todo stay
  // "running" together meanwhile. Any other failure is logged and the end dropped, and so is an
  // end whose record is gone (its todo deleted, by an import say), with one WARN line (which says
  // whether the agent was ended for it: `ended_for_gone`). Then the record's live log is queued
  // for the fold.
  asio::awaitable<void> store_end(RunEnd end, bool ended_for_gone = false) {
    const char* gone_note = ended_for_gone ? "its agent was ended and " : "";
    auto pause = in_.final_write_retry.first;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (unsigned attempt = 1;; ++attempt) {
      Expected<RunEndStored, StoreFailure> stored{RunEndStored{}};
      co_await blocking([&] {
        ScopedWorkLane lane(WorkLane::ending);
        stored = store().end_run(end);
      });
      if (stored) {
        if (attempt > 1) ZLOG_INFO(kLog, "Stored the end of execution record {} at attempt {}", end.record_id, attempt);
        if (!stored->record_found) {
          ZLOG_WARN(kLog, "Execution record {} of todo {} no longer exists; {}the end of its run is dropped",
                    end.record_id, end.todo_id, gone_note);
        } else if (!stored->todo_found) {
          ZLOG_WARN(kLog, "Todo {} no longer exists; {}the end of execution record {} was stored without it",
                    end.todo_id, gone_note, end.record_id);
        }
        if (stored->record_found && in_.log_folder) in_.log_folder->fold(in_.store, end.record_id);
        co_return;
      }
      if (stored.error().gone) {
        ZLOG_WARN(kLog, "Execution record {} of todo {} no longer exists; {}the end of its run is dropped",
                  end.record_id, end.todo_id, gone_note);
        co_return;
      }
      if (!stored.error().passing) {
        ZLOG_ERROR(kLog, "Failed to store the end of execution record {}; dropped: {}", end.record_id,
                   stored.error().text);
        co_return;
      }
      ZLOG_ERROR(kLog, "Failed to store the end of execution record {} (attempt {}, next in {} ms): {}", end.record_id,
                 attempt, pause.count(), stored.error().text);
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
      pause = std::min(pause * 2, in_.final_write_retry.longest);
    }
  }

  // The entries never handed to a batch writer, as the text that goes with the end ("[]" for
  // none). A stop or force-fail route may have finished the record already: they are stored
  // whatever its status, so none is lost.
  std::string rest_text() {
    const LogText rest = state_->take_rest();
    return rest.entries == 0 ? std::string("[]") : rest.array();
  }

  // Readers and the flusher stopped, every batch writer done.
  asio::awaitable<void> drain() {
    flusher_->stop();
    co_await readers_->wait();
    co_await state_->append_handles.wait();
  }

  asio::awaitable<void> finished(Expected<ExitStatus> status, std::chrono::steady_clock::time_point start) {
    // From here on the run's writes are its end: they go ahead of the other background work.
    state_->agent_exited.store(true);
    flusher_->stop();
    co_await readers_->wait();

    const int exit_code = status ? status->exit_code() : -1;
    const bool success = in_.executor->check_success(exit_code);

    if (auto progress = in_.executor->post_execution_todo_progress()) {
      const std::string text = json::encode(*progress);
      co_await blocking([&] { (void)store().update_execution_record_todo_progress(in_.record_id, text); });
      send(events::TodoProgress{in_.task_id, std::move(*progress)});
    }

    co_await state_->append_handles.wait();

    // The result and the figures come from what the run gathered as it went; its log is not read
    // back.
    std::string result;
    std::vector<ParsedLogEntry> last_result;
    {
      MutexLock lock(state_->mutex);
      result = state_->digest.final_result().value_or("");
      last_result = state_->digest.last_result();
    }
    ExecutionUsage usage = in_.executor->get_usage(last_result).value_or(ExecutionUsage{});
    ExecutionStats stats = state_->stats();
    if (auto tool_calls = in_.executor->get_tool_calls_count()) stats.tool_calls = *tool_calls;
    usage.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    RunEnd end{.record_id = in_.record_id,
               .todo_id = in_.todo_id,
               .status = success ? ExecutionStatus::success : ExecutionStatus::failed,
               .logs = rest_text(),
               .result = result,
               .usage = usage,
               .model = in_.executor->get_model(),
               .stats = json::encode(stats),
               .todo_status = success ? TodoStatus::completed : TodoStatus::failed};
    co_await store_end(std::move(end));
    // The entries that waited for their writes are gone; their memory goes back.
    co_await blocking([&] { return_free_memory(state_->entries_added.load() * sizeof(ParsedLogEntry)); });

    send(events::Output{
        in_.task_id,
        ParsedLogEntry::create(success ? "info" : "error",
                               fmt::format("Executor finished with exit_code: {}, result: {}", exit_code, result))});
    send_finished(success, result);
    in_.task_manager->remove(in_.task_id);
    co_return;
  }

  asio::awaitable<void> cancelled(ChildProcess& child) {
    if (auto killed = child.kill_group(); !killed) {
      ZLOG_WARN(kLog, "杀死进程组失败: {}", killed.error());
    } else if (auto waited = co_await child.wait(); !waited) {
      ZLOG_WARN(kLog, "杀死进程组失败: {}", waited.error());
    }
    flusher_->stop();
    (void)co_await child.wait();
    co_await drain();

    // A run whose record or todo is gone has nothing left to stop; the server's stop ends the run
    // as failed, not as stopped by the user.
    const bool gone = in_.cancel->cause() == CancelCause::row_gone;
    const bool server_stopping = !gone && in_.task_manager->stopping();
    const char* result = gone ? kGoneResult : server_stopping ? kServerStoppedResult : kCancelledRecordResult;
    RunEnd end{.record_id = in_.record_id,
               .todo_id = in_.todo_id,
               .status = ExecutionStatus::failed,
               .logs = rest_text(),
               .result = std::string(result),
               .usage = std::nullopt,
               .model = std::nullopt,
               .stats = std::nullopt,
               .todo_status = gone || server_stopping ? TodoStatus::failed : TodoStatus::cancelled};
    co_await store_end(std::move(end), gone);

    if (gone) {
      send(events::Output{in_.task_id, ParsedLogEntry::error(kGoneResult)});
      send_finished(false, kGoneResult);
    } else if (server_stopping) {
      send(events::Output{in_.task_id, ParsedLogEntry::error(kServerStoppedResult)});
      send_finished(false, kServerStoppedResult);
    } else {
      send(events::Output{in_.task_id, ParsedLogEntry::error(kCancelledEntry)});
      send_finished(false, kCancelledFinishedResult);
    }
    in_.task_manager->remove(in_.task_id);
    co_return;
  }

  RunTaskInput in_;
  const std::string name_;  // the executor's display name
  std::shared_ptr<PipelineState> state_;
  std::shared_ptr<TaskGroup> readers_;
  std::shared_ptr<FlusherControl> flusher_;
};

}  // namespace run_task_impl

boost::asio::awaitable<void> run_task(RunTaskInput input) {
  run_task_impl::RunTask task(std::move(input));
  co_await task.run();
}

void spawn_run_task(RunTaskInput input) {
  namespace asio = boost::asio;
  const auto executor = run_executor(*input.runtime);
  asio::co_spawn(executor, run_task(std::move(input)), asio::detached);
}

}  // namespace zub
