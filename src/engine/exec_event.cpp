#include "engine/exec_event.hpp"

#include <exception>
#include <optional>

#include "common/broadcast.hpp"

namespace zub {
namespace exec_event_impl {

struct FieldWriter {
  std::string& out;
  json::Writer w{out};

  template <class T>
  void field(std::string_view name, const T& value) {
    w.raw(",");
    w.key(name);
    json::Codec<T>::write(w, value);
  }

  void operator()(const events::Started& e) {
    field("task_id", e.task_id);
    field("todo_id", e.todo_id);
    field("todo_title", e.todo_title);
    field("executor", e.executor);
  }
  void operator()(const events::Output& e) {
    field("task_id", e.task_id);
    field("entry", e.entry);
  }
  void operator()(const events::Finished& e) {
    field("task_id", e.task_id);
    field("todo_id", e.todo_id);
    field("todo_title", e.todo_title);
    field("executor", e.executor);
    field("success", e.success);
    field("result", e.result);
  }
  void operator()(const events::Sync& e) { field("tasks", e.tasks); }
  void operator()(const events::TodoProgress& e) {
    field("task_id", e.task_id);
    field("progress", e.progress);
  }
  void operator()(const events::Stats& e) {
    field("task_id", e.task_id);
    field("stats", e.stats);
  }
};

}  // namespace exec_event_impl

std::shared_ptr<EventSender> make_event_channel() { return std::make_shared<EventSender>(kEventChannelCapacity); }

void send_event(const std::shared_ptr<EventSender>& tx, ExecEvent event) {
  if (tx) tx->send(std::make_shared<const SentEvent>(std::move(event)));
}

void send_events(const std::shared_ptr<EventSender>& tx, std::vector<ExecEvent>& events,
                 std::vector<SentEventPtr>* kept) {
  if (!tx || events.empty()) {
    events.clear();
    return;
  }
  // The events of one send share one block of memory: one allocation for them all, not one each.
  // The block goes once no receiver holds any of its events.
  auto block = std::make_shared<std::vector<std::optional<SentEvent>>>(events.size());
  std::vector<SentEventPtr> sent;
  sent.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& slot = (*block)[i];
    slot.emplace(std::move(events[i]));
    sent.emplace_back(block, &*slot);
  }
  events.clear();
  if (kept) kept->insert(kept->end(), sent.begin(), sent.end());
  tx->send_all(std::move(sent));
}

SentEvent::SentEvent(ExecEvent event) : event_(std::move(event)) {}

const std::string& SentEvent::json() const {
  std::call_once(written_, [this] {
    try {
      json_ = event_json(event_);
    } catch (const std::exception&) {
      json_.clear();  // receivers skip it
    }
  });
  return json_;
}

std::string_view event_type_name(const ExecEvent& event) {
  static constexpr std::string_view names[] = {"Started", "Output",       "Finished",
                                               "Sync",    "TodoProgress", "ExecutionStats"};
  return names[event.index()];
}

std::string event_json(const ExecEvent& event) {
  std::string out;
  json::Writer w(out);
  w.raw("{");
  w.key("type");
  w.string(event_type_name(event));
  std::visit(exec_event_impl::FieldWriter{out}, event);
  w.raw("}");
  return out;
}

}  // namespace zub
