// What one event-stream session holds for its client between two sends, with each run's output
// coalesced: of the Output events of one run held at once, only the last `output_tail` are kept,
// and one Skipped mark, in the place of the first left out, counts the others. Every other event,
// and every Output that carries no position (a line that is shown and not stored), is kept, in
// order. Not thread-safe: used by one session's coroutines, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/exec_event.hpp"

namespace zub::handlers {

class EventBacklog {
 public:
  // REQUIRES: output_tail > 0.
  explicit EventBacklog(std::size_t output_tail) : tail_(output_tail) {}

  // One thing held: an event, or a Skipped mark (`skipped` entries of the run `task_id` left out).
  struct Item {
    SentEventPtr event;
    std::string task_id;
    std::uint64_t skipped = 0;
  };

  // Holds `event` after those held, leaving out the oldest Output of its run held when that run
  // then has more than output_tail of them.
  void push(SentEventPtr event);
  // Takes everything held, in order; the backlog is empty afterwards.
  std::vector<Item> take();

  bool empty() const { return items_.size() == dead_; }
  // The events held that are never left out: what bounds the backlog of a client that does not read.
  std::size_t kept_events() const { return kept_; }

  // {"type":"Skipped","task_id":"…","count":M}
  static std::string skipped_json(const Item& mark);

 private:
  struct RunHeld {
    std::deque<std::size_t> outputs;  // where its Output events held stand in items_, oldest first
    std::optional<std::size_t> mark;  // where its Skipped mark stands
  };
  // Drops the places left empty once they are many, and moves the runs' places with the items.
  void compact();

  const std::size_t tail_;
  std::vector<Item> items_;  // in order; an Output left out after the mark leaves an empty place
  std::unordered_map<std::string, RunHeld> runs_;
  std::size_t dead_ = 0;  // empty places in items_
  std::size_t kept_ = 0;
};

}  // namespace zub::handlers
