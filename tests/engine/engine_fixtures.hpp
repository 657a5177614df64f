// Test doubles of the engine tests: an in-memory ExecutionStore with failure injection and a
// gate for log appends, a line-typed test adapter, and an event collector. Thread-safe where
// the engine calls them from several threads.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "adapters/code_executor.hpp"
#include "common/broadcast.hpp"
#include "common/json_codec.hpp"
#include "common/runtime.hpp"
#include "common/runtime_asio.hpp"
#include "engine/exec_event.hpp"
#include "engine/execution_store.hpp"
#include "engine/output_pipeline.hpp"
#include "support/eventually.hpp"

namespace zub::engine_test {

// Running and not a zombie.
inline bool is_alive(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the pid can be signalled. A zombie still passes
  // this check, so its state has to be read from /proc below.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The process name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "42 (a) b) Z 1" the last ')' is followed by a space and then the state
  // letter, hence paren + 2. If the process has gone by now, the text is empty, nothing is found
  // and the answer is false.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

using namespace std::chrono_literals;

struct FakeRecord {
  NewExecutionRecord created;
  // A finishing write takes effect only while this is "running"; any other value makes the record
  // final for update_execution_record.
  std::string status = "running";
  // Entries of the appends and of the finishing write together, in the order in which they were
  // stored.
  std::vector<ParsedLogEntry> logs;
  std::optional<std::string> result;
  std::optional<ExecutionUsage> usage;
  std::optional<std::string> model;
  std::optional<std::int32_t> pid;
  std::optional<std::string> session_id;
  std::optional<std::string> todo_progress;
  std::optional<std::string> stats;
  int finish_calls = 0;  // update_execution_record calls that changed the record
};

// Every override notes its call in calls_ before it looks at an injected failure, so failed calls
// are listed too. An id that is not stored is no error: the getters give an empty optional and the
// updates report success without changing anything. The inspection methods return copies, which
// stay valid while the engine goes on writing.
class FakeStore : public ExecutionStore {
 public:
  // --- set-up and inspection; all under the store's lock ---
  void add_todo(Todo todo) {
    std::lock_guard lock(mutex_);
    todos_[todo.id] = std::move(todo);
  }
  std::optional<Todo> todo(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = todos_.find(id);
    return it == todos_.end() ? std::nullopt : std::optional<Todo>(it->second);
  }
  std::int64_t add_record(std::int64_t todo_id) {
    std::lock_guard lock(mutex_);
    // operator[] creates the record with its defaults, so it starts as "running". Ids come from
    // the counter that create_execution_record uses too, and no call is noted.
    records_[next_id_].created.todo_id = todo_id;
    return next_id_++;
  }
  std::optional<FakeRecord> record(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    return it == records_.end() ? std::nullopt : std::optional<FakeRecord>(it->second);
  }
  // Finishes a record as the stop route does.
  void stop_route_finish(std::int64_t id) {
    std::lock_guard lock(mutex_);
    // The id must exist, since at() throws otherwise. finish_calls stays as it is, and because the
    // status is no longer "running", a finishing write by the engine that comes later reports
    // success but changes nothing.
    auto& r = records_.at(id);
    r.status = "failed";
    r.result = "任务已被手动停止";
  }
  // An append is noted only once it is past the gate, so one that is still held there is missing
  // from this list.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // One number per append that was not made to fail: its count of entries, or 0 if the batch could
  // not be decoded.
  std::vector<std::size_t> append_sizes() {
    std::lock_guard lock(mutex_);
    return append_sizes_;
  }

  // These four texts are assigned without the lock while the overrides read them under it, so set
  // them before another thread can call the store.
  std::string fail_get_todo;    // non-empty: get_todo fails with this text
  std::string fail_create;      // create_execution_record
  std::string fail_start;       // start_todo_execution
  std::string fail_get_record;  // get_execution_record

  // The next n finishing writes of a record (update_execution_record) fail.
  void fail_finishes(int n) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier count rather than adding to it.
    finish_failures_ = n;
  }
  // The next n appends fail.
  void fail_appends(int n) {
    std::lock_guard lock(mutex_);
    append_failures_ = n;
  }
  // Appends wait at the gate until it opens.
  void close_gate() {
    std::lock_guard lock(mutex_);
    // Holds back only appends that reach the gate from now on; the other store calls do not look
    // at it.
    gate_open_ = false;
  }
  void open_gate() {
    {
      // The flag changes under the lock so that an append cannot find the gate closed and then
      // miss the wake-up before it sleeps.
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    // Appends at the gate and tests in wait_appends sleep on the same condition variable, so all
    // must be woken to check their own condition.
    cv_.notify_all();
  }
  // Waits until `n` appends have been attempted.
  bool wait_appends(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The count runs from the construction of the store and includes appends still held at the
    // gate. After two appends, a test that wants to see one more has to ask for 3. False means
    // that the limit passed first.
    return cv_.wait_for(lock, limit, [&] { return append_attempts_ >= n; });
  }

  // --- ExecutionStore ---
  Expected<std::optional<Todo>> get_todo(std::int64_t id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("get_todo");
    if (!fail_get_todo.empty()) return unexpected(fail_get_todo);
    auto it = todos_.find(id);
    return it == todos_.end() ? std::optional<Todo>() : std::optional<Todo>(it->second);
  }
  Expected<void> update_todo_executor(std::int64_t id, const std::string& executor) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("update_todo_executor " + executor);
    if (auto t = find_todo(id)) t->executor = executor;
    return {};
  }
  Expected<void> start_todo_execution(std::int64_t id, const std::string& task_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start_todo_execution");
    if (!fail_start.empty()) return unexpected(fail_start);
    if (auto t = find_todo(id)) {
      t->status = TodoStatus::running;
      t->task_id = task_id;
    }
    return {};
  }
  Expected<void> finish_todo_execution(std::int64_t id, bool success) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(success ? "finish_todo_execution true" : "finish_todo_execution false");
    if (auto t = find_todo(id)) {
      t->status = success ? TodoStatus::completed : TodoStatus::failed;
      t->task_id.reset();
    }
    return {};
  }
  Expected<void> update_todo_status(std::int64_t id, TodoStatus status) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("update_todo_status " + std::string(to_text(status)));
    if (auto t = find_todo(id)) t->status = status;
    return {};
  }
  Expected<void> update_todo_task_id(std::int64_t id, const std::optional<std::string>& task_id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("update_todo_task_id");
    if (auto t = find_todo(id)) t->task_id = task_id;
    return {};
  }
  Expected<std::int64_t> create_execution_record(const NewExecutionRecord& r) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("create_execution_record");
    // Fails before the counter moves, so a refused creation uses up no id.
    if (!fail_create.empty()) return unexpected(fail_create);
    records_[next_id_].created = r;
    records_[next_id_].session_id = r.session_id;
    return next_id_++;
  }
  Expected<std::optional<ExecutionRecord>> get_execution_record(std::int64_t id) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("get_execution_record");
    if (!fail_get_record.empty()) return unexpected(fail_get_record);
    auto it = records_.find(id);
    if (it == records_.end()) return std::optional<ExecutionRecord>();
    // Only the id and the logs are filled in; the other fields keep their defaults, whatever the
    // stored record holds.
    ExecutionRecord out;
    out.id = id;
    out.logs = it->second.logs.empty() ? "[]" : serialize_log_batch(it->second.logs);
    return std::optional<ExecutionRecord>(out);
  }
  Expected<void> update_execution_record_pid(std::int64_t id, std::int32_t pid) override {
    // Unlike the finishing write, the updates through with_record do not look at the status and so
    // also change a finished record.
    return with_record(id, "update_execution_record_pid", [&](FakeRecord& r) { r.pid = pid; });
  }
  Expected<void> update_execution_record_session_id(std::int64_t id, const std::string& session_id) override {
    return with_record(id, "update_execution_record_session_id", [&](FakeRecord& r) { r.session_id = session_id; });
  }
  Expected<void> update_execution_record_todo_progress(std::int64_t id, const std::string& json) override {
    return with_record(id, "update_execution_record_todo_progress", [&](FakeRecord& r) { r.todo_progress = json; });
  }
  Expected<void> update_execution_record_stats(std::int64_t id, const std::string& json) override {
    return with_record(id, "update_execution_record_stats", [&](FakeRecord& r) { r.stats = json; });
  }
  Expected<void> append_execution_record_logs(std::int64_t id, const std::string& logs) override {
    std::unique_lock lock(mutex_);
    // Counted and announced before the gate, so that wait_appends can return while this append is
    // still held.
    ++append_attempts_;
    cv_.notify_all();
    // Waiting releases the mutex, so other store calls go on meanwhile. The calling thread stays
    // blocked until open_gate.
    cv_.wait(lock, [&] { return gate_open_; });
    calls_.push_back("append_execution_record_logs");
    // The failure is used up after the gate. With fail_appends(2), the first two appends to get
    // through fail and store nothing, and the third is stored.
    if (append_failures_ > 0) {
      --append_failures_;
      return unexpected(std::string("Execution Error: database is locked"));
    }
    auto entries = json::decode<std::vector<ParsedLogEntry>>(logs);
    // A batch that cannot be decoded marks the test as failed, but the call goes on and reports
    // success.
    EXPECT_TRUE(entries.has_value()) << logs;
    append_sizes_.push_back(entries ? entries->size() : 0);
    auto it = records_.find(id);
    if (it != records_.end() && entries)
      it->second.logs.insert(it->second.logs.end(), entries->begin(), entries->end());
    return {};
  }
  Expected<void> update_execution_record(std::int64_t id, ExecutionStatus status_value, const std::string& logs,
                                         const std::optional<std::string>& result,
                                         const std::optional<ExecutionUsage>& usage,
                                         const std::optional<std::string>& model) override {
    std::lock_guard lock(mutex_);
    const std::string status(to_text(status_value));
    calls_.push_back("update_execution_record " + status);
    // Checked before the record is looked up, so a finishing write for an unknown or already
    // finished record uses up a failure as well.
    if (finish_failures_ > 0) {
      --finish_failures_;
      return unexpected(std::string("Execution Error: database or disk is full"));
    }
    auto it = records_.find(id);
    // The first finish wins. After stop_route_finish, for example, a later call returns success
    // here and leaves the status, the result and finish_calls alone.
    if (it == records_.end() || it->second.status != "running") return {};
    auto entries = json::decode<std::vector<ParsedLogEntry>>(logs);
    EXPECT_TRUE(entries.has_value()) << logs;
    auto& r = it->second;
    // Adds to the entries already appended, so `logs` must carry only those not yet sent; a
    // repeated entry would show up twice.
    if (entries) r.logs.insert(r.logs.end(), entries->begin(), entries->end());
    r.status = status;
    r.result = result;
    r.usage = usage;
    r.model = model;
    ++r.finish_calls;
    return {};
  }

 private:
  // The caller must hold mutex_ and use the pointer only while it does.
  Todo* find_todo(std::int64_t id) {
    auto it = todos_.find(id);
    return it == todos_.end() ? nullptr : &it->second;
  }
  // `f` runs with mutex_ held, which is not recursive, so it must not call the store's public
  // methods. For an unknown id the call is noted and `f` is skipped.
  template <class F>
  Expected<void> with_record(std::int64_t id, const char* call, F f) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    auto it = records_.find(id);
    if (it != records_.end()) f(it->second);
    return {};
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::int64_t, Todo> todos_;
  std::map<std::int64_t, FakeRecord> records_;
  // The first record gets 1, whether add_record or create_execution_record makes it.
  std::int64_t next_id_ = 1;
  std::vector<std::string> calls_;
  std::vector<std::size_t> append_sizes_;
  int append_failures_ = 0;
  int append_attempts_ = 0;
  int finish_failures_ = 0;
  bool gate_open_ = true;
};

// Each line "<type> <content>" becomes an entry of that type; "sid=<id>" anywhere in a line is a
// session id; "skip ..." gives no entry; "todo <json>" is a TodoWrite call with that input.
// Standard error: "err <content>" gives an "error" entry, anything else none.
class LineAdapter : public CodeExecutor {
 public:
  ExecutorType executor_type() const override { return ExecutorType::Codex; }
  std::string executable_path() const override { return "line-agent"; }
  std::vector<std::string> command_args(const std::string& prompt) const override { return {prompt}; }
  std::optional<std::string> extract_session_id(std::string_view line) const override {
    auto at = line.find("sid=");
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = line.substr(at + 4);
    // For "text hi sid=abc done" the rest is "abc done" and the id is "abc". With no space after
    // it, the id runs to the end of the line. "sid=" followed directly by a space gives an empty
    // id, not none.
    return std::string(rest.substr(0, rest.find(' ')));
  }
  std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const override {
    auto space = line.find(' ');
    // "text hello" gives type "text" and content "hello". Without a space the whole line is the
    // type and the content is empty.
    std::string type(line.substr(0, space));
    std::string content(space == std::string_view::npos ? "" : line.substr(space + 1));
    // Only the entry is dropped: extract_session_id looks at the line on its own, so "skip sid=7"
    // still yields a session id.
    if (type == "skip") return std::nullopt;
    if (type == "todo") {
      ParsedLogEntry e = ParsedLogEntry::create("tool_use", "todo");
      e.tool_name = "TodoWrite";
      e.tool_input_json = content;
      return e;
    }
    return ParsedLogEntry::create(type, content);
  }
  std::optional<ParsedLogEntry> parse_stderr_line(std::string_view line) const override {
    // The space belongs to the prefix, so "error x" and a bare "err" give no entry.
    if (line.starts_with("err ")) return ParsedLogEntry::create("error", std::string(line.substr(4)));
    return std::nullopt;
  }
  std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>&) const override { return std::nullopt; }
  std::shared_ptr<CodeExecutor> new_execution() const override { return std::make_shared<LineAdapter>(); }
};

// Receives every event of a channel on the runtime and keeps them for the test thread.
class EventCollector {
 public:
  EventCollector(Runtime& runtime, const std::shared_ptr<EventSender>& tx) : state_(std::make_shared<State>()) {
    // Subscribes on the caller's thread before the constructor returns, so create the collector
    // before starting the run whose events it should see.
    auto rx = std::make_shared<BroadcastReceiver<SentEventPtr>>(tx->subscribe());
    // The coroutine is detached and may outlive the collector. It therefore gets its own share of
    // the state and no pointer to this object.
    boost::asio::co_spawn(io_context(runtime), receive_all(rx, state_), boost::asio::detached);
  }

  // Waits for a Finished event; false after `limit`.
  bool wait_finished(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mutex);
    // The flag is checked before sleeping, so a Finished event that came earlier returns at once.
    // It is never reset, so use a new collector to wait for a second run.
    return state_->cv.wait_for(lock, limit, [&] { return state_->finished; });
  }
  std::vector<ExecEvent> events() {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  // The variant names in order, e.g. "Started", "Output".
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.emplace_back(event_type_name(e));
    return out;
  }
  std::vector<ParsedLogEntry> outputs() {
    std::vector<ParsedLogEntry> out;
    for (const auto& e : events()) {
      if (auto* o = std::get_if<events::Output>(&e)) out.push_back(o->entry);
    }
    return out;
  }
  std::optional<events::Finished> finished() {
    // Gives the first Finished event if there are several, by value because events() returns a
    // temporary copy.
    for (const auto& e : events()) {
      if (auto* f = std::get_if<events::Finished>(&e)) return *f;
    }
    return std::nullopt;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ExecEvent> events;
    bool finished = false;
  };
  // Static and with its pointers taken by value, so the coroutine frame owns what it uses across
  // each suspension.
  static boost::asio::awaitable<void> receive_all(std::shared_ptr<BroadcastReceiver<SentEventPtr>> rx,
                                                  std::shared_ptr<State> state) {
    for (;;) {
      auto got = co_await rx->receive();
      // Taken only after the co_await and released at the end of each round, so the mutex is never
      // held while the coroutine is suspended.
      std::lock_guard lock(state->mutex);
      if (!got) {
        // Falling behind loses events but does not end the loop, whereas any other error ends the
        // collecting.
        if (got.error().kind == RecvError::Kind::lagged) continue;  // goes on from the oldest kept
        co_return;
      }
      const ExecEvent& event = (*got)->event();
      state->finished = state->finished || std::holds_alternative<events::Finished>(event);
      state->events.push_back(event);
      state->cv.notify_all();
    }
  }
  std::shared_ptr<State> state_;
};

// Entry types and contents, for comparing without time stamps.
inline std::vector<std::string> describe(const std::vector<ParsedLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.type + ": " + e.content);
  return out;
}

// Runs `task` on a strand of the runtime and waits for it to end.
inline void run_sync(Runtime& runtime, boost::asio::awaitable<void> task) {
  std::promise<void> done;
  // The handler refers to the local promise, so this function must not return before it has run.
  // It ignores the exception pointer: a task that throws ends the wait just as one that returns
  // does.
  boost::asio::co_spawn(boost::asio::make_strand(io_context(runtime)), std::move(task),
                        [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

using test::eventually;

}  // namespace zub::engine_test
