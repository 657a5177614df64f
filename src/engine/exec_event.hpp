// Execution events, the description of a running execution (TaskInfo) and the event channel's
// sending side. Events are plain values; the channel carries each one sent as a shared, immutable
// SentEvent whose JSON text (in each form a receiver asks for) is written at most once, whatever
// the number of receivers. send_event is thread-safe. Asio-free (the channel's full type is in
// common/broadcast.hpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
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
  // The entry's place in its run's stored log, from 0 (the log_count it makes is position + 1);
  // none for an entry that is shown and not stored (the start and end lines of a run, say).
  std::optional<std::int64_t> position = std::nullopt;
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

// {"type":"Started",...}: compact JSON with the variant name first. An Output's position is not
// part of it (SentEvent::text writes it when asked).
std::string event_json(const ExecEvent& event);

// `json` with U+2028 and U+2029 written as the escapes \u2028 and \u2029 (they can only stand
// inside a string, where the escape means the same character).
std::string line_safe_json(std::string_view json);
// True when `json` holds U+2028 or U+2029.
bool has_line_separators(std::string_view json);

// The forms of an event's JSON a receiver may ask for, beside event_json's.
struct EventForm {
  // An Output with a position carries it as its last member: ,"position":N}
  bool positions = false;
  // U+2028 and U+2029 escaped (\u2028, \u2029): the text then holds no character that any line
  // splitter takes for a line break.
  bool line_safe = false;
};

// An event as sent on the channel, with its JSON text written once, by the first receiver that
// asks for it (none when nobody does), and each other form once, by the first receiver that asks
// for a form that differs from it: shared by every receiver and safe to read from any thread.
class SentEvent {
 public:
  explicit SentEvent(ExecEvent event);
  SentEvent(const SentEvent&) = delete;
  SentEvent& operator=(const SentEvent&) = delete;

  const ExecEvent& event() const { return event_; }
  // The event's JSON (event_json); empty when it could not be written.
  const std::string& json() const;
  // The event's JSON in `form`: json() itself when the form changes nothing in it (an event that is
  // not a positioned Output, a text without U+2028 or U+2029); empty when it could not be written.
  const std::string& text(EventForm form) const;

 private:
  ExecEvent event_;
  // A text written by the first caller of get(); a caller that comes while it is being written
  // waits for it. Unlike std::call_once, costs no system call when nobody waits.
  class OnceText {
   public:
    // The text, written by `write` (empty when it throws) at the first call.
    template <class Write>
    const std::string& get(Write&& write) const {
      int state = state_.load(std::memory_order_acquire);
      if (state == kWritten) return text_;
      if (state == kNone && state_.compare_exchange_strong(state, kWriting, std::memory_order_acquire)) {
        try {
          text_ = write();
        } catch (const std::exception&) {
          text_.clear();
        }
        state_.store(kWritten, std::memory_order_release);
        state_.notify_all();
        return text_;
      }
      while ((state = state_.load(std::memory_order_acquire)) != kWritten)
        state_.wait(state, std::memory_order_acquire);
      return text_;
    }

   private:
    static constexpr int kNone = 0, kWriting = 1, kWritten = 2;
    mutable std::atomic<int> state_{kNone};
    mutable std::string text_;
  };
  OnceText json_;
  // The other forms, each written when first asked: [0] positioned, [1] line-safe, [2] both. A
  // line-safe form is empty when it would be its base (json_, or the positioned form), which has
  // no U+2028 or U+2029: the base is given then.
  std::array<OnceText, 3> forms_;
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
