/*
 * Queues events in arrival order, thinning each run's positioned Output events to its newest
 * tail_. The rest become one mark per run, at the place of the first dropped, until take empties
 * everything. runs_ refers to items_ by index, so the two must change together.
 */
#include "handlers/events_backlog.hpp"

#include <utility>

#include "common/json_codec.hpp"

namespace zub::handlers {

namespace events_backlog_impl {

// Empty places are dropped once there are this many and they outnumber the items.
constexpr std::size_t kCompactAt = 4096;

}  // namespace events_backlog_impl

// With tail_ 2, a run's outputs at places 0 to 3 end as a mark at 0 with skipped 2, an empty place
// at 1 and events at 2 and 3.
void EventBacklog::push(SentEventPtr event) {
  const auto* output = std::get_if<events::Output>(&event->event());
  if (!output || !output->position) {
    ++kept_;
    items_.push_back(Item{std::move(event), {}, 0});
    return;
  }
  RunHeld& run = runs_[output->task_id];
  run.outputs.push_back(items_.size());
  items_.push_back(Item{std::move(event), {}, 0});
  if (run.outputs.size() <= tail_) return;
  const std::size_t left_out = run.outputs.front();
  run.outputs.pop_front();
  Item& place = items_[left_out];
  if (!run.mark) {
    std::string task_id = std::get<events::Output>(place.event->event()).task_id;
    place = Item{nullptr, std::move(task_id), 1};
    run.mark = left_out;
    return;
  }
  place = Item{};
  ++items_[*run.mark].skipped;
  if (++dead_ >= events_backlog_impl::kCompactAt && dead_ * 2 > items_.size()) compact();
}

// Slides live items down in order: mark, empty, A, empty, B gives moved 0, 1, 1, 2, 2, by which
// the indexes in runs_ are then renumbered.
void EventBacklog::compact() {
  std::vector<std::size_t> moved(items_.size());
  std::size_t to = 0;
  for (std::size_t from = 0; from < items_.size(); ++from) {
    moved[from] = to;
    Item& item = items_[from];
    if (!item.event && item.skipped == 0) continue;
    if (to != from) items_[to] = std::move(item);
    ++to;
  }
  items_.resize(to);
  for (auto& [task_id, run] : runs_) {
    for (auto& at : run.outputs) at = moved[at];
    if (run.mark) run.mark = moved[*run.mark];
  }
  dead_ = 0;
}

std::vector<EventBacklog::Item> EventBacklog::take() {
  std::vector<Item> taken;
  if (dead_ == 0) {
    taken = std::move(items_);
  } else {
    taken.reserve(items_.size() - dead_);
    for (auto& item : items_) {
      if (item.event || item.skipped > 0) taken.push_back(std::move(item));
    }
  }
  items_ = {};
  // Its indexes pointed into the items now handed out; a run's next overflow starts a new mark at
  // 1.
  runs_.clear();
  dead_ = 0;
  kept_ = 0;
  return taken;
}

std::string EventBacklog::skipped_json(const Item& mark) {
  std::string out = R"({"type":"Skipped","task_id":)";
  json::encode_to(out, mark.task_id);
  out += R"(,"count":)" + std::to_string(mark.skipped) + "}";
  return out;
}

}  // namespace zub::handlers
