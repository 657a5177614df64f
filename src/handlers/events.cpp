#include "handlers/events.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/broadcast.hpp"
#include "common/log.hpp"
#include "common/runtime_asio.hpp"
#include "db/database.hpp"
#include "engine/task_manager.hpp"

namespace zub::handlers {

std::vector<TaskInfo> running_tasks_snapshot(const AppState& state) {
  auto tasks = state.task_manager->get_all_task_infos();
  for (auto& task : tasks) {
    auto record = state.db->get_execution_record_by_task_id(task.task_id);
    if (!record) {
      ZLOG_DEBUG("zub::handlers", "No execution record found for task_id {}: {}", task.task_id,
                 record.error().to_string());
      continue;
    }
    if (*record) task.logs = (*record)->logs;
  }
  return tasks;
}

namespace events_impl {

// The Sync event's JSON, or none when it cannot be written.
std::optional<std::string> to_json(const ExecEvent& event) {
  try {
    return event_json(event);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// running_tasks_snapshot as a callable of a named type: the coroutine frames that hold it would
// otherwise have a member of a lambda's type, which has no linkage.
struct Snapshot {
  const AppState* state;
  std::vector<TaskInfo> operator()() const { return running_tasks_snapshot(*state); }
};

}  // namespace events_impl

boost::asio::awaitable<void> events_session(AppState state, std::shared_ptr<http::WebSocket> ws) {
  // Subscribe before the snapshot so that nothing published from now on is lost. The agent's
  // output waits a moment for this client when its I/O thread is slow to run (paced).
  auto rx = state.tx->subscribe_paced();
  auto tasks = co_await run_blocking(*state.runtime, events_impl::Snapshot{&state});
  if (auto sync = events_impl::to_json(ExecEvent{events::Sync{std::move(tasks)}})) {
    co_await ws->send_text(std::move(*sync));
  }
  // Every event ready is written per wake-up, as one batch of frames; each event's JSON is
  // written once for all clients and shared with the writes.
  std::vector<SentEventPtr> batch;
  for (;;) {
    batch.clear();
    auto got = co_await rx.receive_many(batch, kEventChannelCapacity);
    if (!got) co_return;  // fell behind, channel closed, or cancelled
    std::vector<std::shared_ptr<const std::string>> texts;
    texts.reserve(batch.size());
    for (auto& event : batch) {
      const std::string* text = &event->json();
      if (!text->empty()) texts.emplace_back(std::move(event), text);  // owns the event, points at its text
    }
    if (texts.empty()) continue;
    if (!co_await ws->send_texts(std::move(texts))) co_return;
  }
}

void add_events_route(http::Router& router, AppState state) {
  http::add_websocket(router, "/xyz/events", [state = std::move(state)](std::shared_ptr<http::WebSocket> ws) {
    return events_session(state, std::move(ws));
  });
}

}  // namespace zub::handlers
