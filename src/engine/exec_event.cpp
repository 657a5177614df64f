/*
 * Turns execution events into JSON text and puts them on the broadcast channel. The send functions
 * wrap each event in a shared SentEvent without writing any text. The text is made when a receiver
 * first calls json() or text(), and is then kept in the event for the others. The positioned form
 * is built from event_json's output, and a line-safe form from whichever of the two texts applies.
 */
#include "engine/exec_event.hpp"

#include <exception>
#include <optional>

#include "common/broadcast.hpp"

namespace zub {
namespace exec_event_impl {

// Visitor with one overload for each ExecEvent alternative; std::visit does not compile when one
// is missing. `w` is built from `out`, so `out` has to be declared first.
struct FieldWriter {
  std::string& out;
  json::Writer w{out};

  template <class T>
  void field(std::string_view name, const T& value) {
    // The comma can come first without a check because event_json has already written the "type"
    // member.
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
    // Cleared even without a channel, so a caller that reuses the vector doesn't pile up old
    // events or send them later.
    events.clear();
    return;
  }
  // The events of one send share one block of memory: one allocation for them all, not one each.
  // The block goes once no receiver holds any of its events.
  auto block = std::make_shared<std::vector<std::optional<SentEvent>>>(events.size());
  std::vector<SentEventPtr> sent;
  sent.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // A SentEvent can be neither copied nor default-constructed, so the block starts as empty
    // optionals and each event is built in its slot. The block is never resized, which keeps the
    // slots' addresses valid.
    auto& slot = (*block)[i];
    slot.emplace(std::move(events[i]));
    // This shared_ptr points at one event but shares ownership of the whole block, so a single
    // held event keeps all of them in memory.
    sent.emplace_back(block, &*slot);
  }
  events.clear();
  // Has to come before send_all, which is given `sent` by move.
  if (kept) kept->insert(kept->end(), sent.begin(), sent.end());
  tx->send_all(std::move(sent));
}

SentEvent::SentEvent(ExecEvent event) : event_(std::move(event)) {}

const std::string& SentEvent::json() const {
  return json_.get([this] { return event_json(event_); });  // empty on failure: receivers skip it
}

const std::string& SentEvent::text(EventForm form) const {
  const auto* output = std::get_if<events::Output>(&event_);
  const bool positioned = form.positions && output && output->position;
  if (!positioned && !form.line_safe) return json();
  if (!form.line_safe) {  // written straight from the event: a client that asks for it needs no json()
    return forms_[0].get([&] {
      std::string text = event_json(event_);
      // With position 7, a text ending in `}` is reopened and ends in `,"position":7}`.
      text.pop_back();  // the closing brace
      text += ",\"position\":";
      text += std::to_string(*output->position);
      text += '}';
      return text;
    });
  }
  // The inner call asks for no line safety, so it ends in the branch above and goes no deeper.
  const std::string& base = positioned ? text(EventForm{.positions = true}) : json();
  // An empty string stands for "nothing to escape", which avoids storing a second copy of the
  // base.
  const std::string& escaped =
      forms_[positioned ? 2 : 1].get([&] { return has_line_separators(base) ? line_safe_json(base) : std::string(); });
  return escaped.empty() ? base : escaped;
}

namespace exec_event_impl {

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
constexpr std::string_view kSeparatorLead = "\xE2\x80";

// `at` must not lie past the end, or substr throws; the callers pass positions from find. A text
// cut off after the lead bytes gives false.
bool is_separator_at(std::string_view text, std::size_t at) {
  return text.substr(at, 2) == kSeparatorLead && at + 2 < text.size() &&
         (text[at + 2] == '\xA8' || text[at + 2] == '\xA9');
}

}  // namespace exec_event_impl

bool has_line_separators(std::string_view json) {
  // E2 also begins other characters, such as the euro sign (E2 82 AC), so each hit needs the full
  // test.
  for (std::size_t at = json.find('\xE2'); at != std::string_view::npos; at = json.find('\xE2', at + 1)) {
    if (exec_event_impl::is_separator_at(json, at)) return true;
  }
  return false;
}

std::string line_safe_json(std::string_view json) {
  std::string out;
  // An escape turns 3 bytes into 6, so 16 spare bytes cover five separators before the string has
  // to grow.
  out.reserve(json.size() + 16);
  std::size_t from = 0;
  for (std::size_t at = json.find('\xE2'); at != std::string_view::npos; at = json.find('\xE2', at + 1)) {
    if (!exec_event_impl::is_separator_at(json, at)) continue;
    out.append(json, from, at - from);
    out += json[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    from = at + 3;
    // With a separator at 1, `from` becomes 4 and `at` 3, so the next search also starts at 4.
    at += 2;
  }
  out.append(json, from);
  return out;
}

std::string_view event_type_name(const ExecEvent& event) {
  // Indexed by the variant's index, so the order must match ExecEvent's alternatives: index 5 is
  // Stats, written as "ExecutionStats".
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
