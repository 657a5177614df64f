// The reactions of one bot's message handling kept with the messages' rows
// (db::get_feishu_message_reaction), so that a message answered again after a restart is marked
// once only. A BotReplies around the bot's outbound worker: texts pass straight through.
// `mark_message` on a message whose row has a reaction not removed yet gives a mark with that
// reaction's id and makes no call, on one whose reaction was removed already an empty mark;
// otherwise it hands the mark on (never waiting for the platform) and stores the id the
// addition's call gets. `unmark_message` hands the removal of the stored or learnt reaction on
// without waiting, and notes it on the row once it has been made. What the worker's completions
// report is noted in memory (they must not block) and written on a thread that may block: handed
// to `post` (the bot's run loop), or, without one or when it refuses, by the next mark, together
// with what that mark reads. A kill before that write leaves a reaction made reading as never
// made (the message is marked once more) and a removal made reading as not made (it is made
// once more).
// Thread-safe. `mark_message` reads and writes the database: call it from a thread that may
// block; `unmark_message` and `send_text` never touch it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bots/bot_outbound.hpp"
#include "common/mutex.hpp"

namespace zub {

namespace db {
class Database;
}
class OutboundWorker;

class StoredReactions : public BotReplies {
 public:
  // Runs a call on a thread that may block, later; false when it cannot (the call is dropped).
  using Post = std::function<bool(std::function<void()>)>;

  StoredReactions(std::shared_ptr<db::Database> db, std::shared_ptr<OutboundWorker> worker, Post post = {});

  void send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                 const std::string& text) override;
  std::shared_ptr<ReactionMark> mark_message(std::int64_t bot_id, const std::string& message_id,
                                             const std::string& emoji_type) override;
  void unmark_message(const std::shared_ptr<ReactionMark>& mark) override;

 private:
  // What the completions noted and no call has written yet.
  struct Noted {
    Mutex mutex;
    std::vector<std::pair<std::string, std::string>> made GUARDED_BY(mutex);  // message id, reaction id
    std::vector<std::string> removed GUARDED_BY(mutex);                       // message ids
  };

  // The stored reaction of the message, when there is one: its id, or none once removed.
  std::optional<std::optional<std::string>> stored(std::int64_t bot_id, const std::string& message_id);
  // Writes what was noted in one write.
  static void write(db::Database& db, Noted& noted, std::int64_t bot_id);
  // What a completion runs once it has noted its result: the write handed to `post`.
  std::function<void()> noted_write(std::int64_t bot_id) const;
  // A removal's completion: notes the removal and hands the write on.
  std::function<void()> noted_removal(std::int64_t bot_id, const std::string& message_id) const;

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<OutboundWorker> worker_;
  Post post_;
  std::shared_ptr<Noted> noted_ = std::make_shared<Noted>();
};

}  // namespace zub
