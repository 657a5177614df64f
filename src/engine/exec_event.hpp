// Execution events, the description of a running execution (TaskInfo) and the event channel's
// sending side. Events are plain values; the channel carries each one sent as a shared, immutable
// SentEvent whose JSON text is written at most once, whatever the number of receivers. send_event
// is thread-safe. Asio-free (the channel's full type is in common/broadcast.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json_codec.hpp"
#include "models/log_entry.hpp"

namespace zub {

struct TaskInfo {
  std::string task_id;
  std::int64_t todo_id = 0;
  std::string todo_title;
  std::string executor;  // display name, e.g. "claudecode"
  std::string logs = "[]";

  bool operator==(const TaskInfo&) const = default;
};

namespace events {

struct Started {
  std::string task_id;
  std::int64_t todo_id = 0;
  std::string todo_title;
  std::string executor;
};

struct Output {
  std::string task_id;
  ParsedLogEntry entry;
};

struct Finished {
  std::string task_id;
  std::int64_t todo_id = 0;
  std::string todo_title;
  std::string executor;
  bool success = false;
  std::optional<std::string> result;
};

struct Sync {
  std::vector<TaskInfo> tasks;
};

struct TodoProgress {
  std::string task_id;
  std::vector<TodoItem> progress;
};

struct Stats {  // "ExecutionStats" on the wire
  std::string task_id;
  ExecutionStats stats;
};

}  // namespace events

using ExecEvent =
    std::variant<events::Started, events::Output, events::Finished, events::Sync, events::TodoProgress, events::Stats>;

// {"type":"Started",...}: compact JSON with the variant name first.
std::string event_json(const ExecEvent& event);

// An event as sent on the channel, with its JSON text written once, by the first receiver that
// asks for it (none when nobody does): shared by every receiver and safe to read from any thread.
class SentEvent {
 public:
  explicit SentEvent(ExecEvent event);
  SentEvent(const SentEvent&) = delete;
  SentEvent& operator=(const SentEvent&) = delete;

  const ExecEvent& event() const { return event_; }
  // The event's JSON (event_json); empty when it could not be written.
  const std::string& json() const;

 private:
  ExecEvent event_;
  mutable std::once_flag written_;
  mutable std::string json_;
};

using SentEventPtr = std::shared_ptr<const SentEvent>;

template <class T>
class BroadcastSender;

// The sending end of the execution-event channel; shared as std::shared_ptr.
using EventSender = BroadcastSender<SentEventPtr>;

// How many events the channel keeps for receivers that are behind; a receiver further behind
// has lost events. Producers never wait for receivers, so this is how far a reader may lag.
inline constexpr std::size_t kEventChannelCapacity = 10000;

// A new event channel of kEventChannelCapacity, without receivers.
std::shared_ptr<EventSender> make_event_channel();

// Broadcasts `event` to every receiver subscribed now. Without a receiver (or without a
// channel) the event is dropped and nothing is reported.
void send_event(const std::shared_ptr<EventSender>& tx, ExecEvent event);
// Broadcasts `events` in order as send_event would one by one, with one wake-up of each waiting
// receiver for them all. With `kept`, the events sent are also added to it: a sender that keeps
// them until its next send usually lets go of them last, so their memory is given back on its own
// thread rather than on the receivers' (where it would contend with its new allocations).
// `events` is left empty, its capacity kept for the sender's next events.
void send_events(const std::shared_ptr<EventSender>& tx, std::vector<ExecEvent>& events,
                 std::vector<SentEventPtr>* kept = nullptr);

// The variant name as written in "type".
std::string_view event_type_name(const ExecEvent& event);

}  // namespace zub

template <>
struct zub::json::Describe<zub::TaskInfo> {
  using T = zub::TaskInfo;
  static constexpr std::string_view name = "TaskInfo";
  static constexpr auto fields =
      std::make_tuple(field("task_id", &T::task_id), field("todo_id", &T::todo_id), field("todo_title", &T::todo_title),
                      field("executor", &T::executor), field("logs", &T::logs));
};
