#include "bots/stored_reactions.hpp"

#include "bots/outbound_worker.hpp"
#include "common/log.hpp"
#include "db/feishu_message.hpp"

namespace zub {

namespace stored_reactions_impl {
constexpr const char* kTarget = "zub::services::feishu_outbound";

// A mark of this outbound: one handed on to the worker (`inner`), or one answered from the
// message's row (`reaction_id`: the stored reaction, none once its removal was made).
struct StoredMark : ReactionMark {
  std::shared_ptr<ReactionMark> inner;
};
}  // namespace stored_reactions_impl

StoredReactions::StoredReactions(std::shared_ptr<db::Database> db, std::shared_ptr<OutboundWorker> worker, Post post)
    : db_(std::move(db)), worker_(std::move(worker)), post_(std::move(post)) {}

void StoredReactions::send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                                const std::string& text) {
  worker_->send_text(bot_id, receive_id, receive_id_type, text);
}

std::optional<std::optional<std::string>> StoredReactions::stored(std::int64_t bot_id, const std::string& message_id) {
  auto row = db::get_feishu_message_reaction(*db_, message_id);
  if (!row) {
    // Unreadable: the message is marked as if it had none.
    ZLOG_WARN(stored_reactions_impl::kTarget, "[feishu:{}] could not read the stored reaction of {}: {}", bot_id,
              message_id, row.error().to_string());
    return std::nullopt;
  }
  if (!row->reaction_id) return std::nullopt;
  if (row->removed) return std::optional<std::string>{};
  return std::optional<std::string>{row->reaction_id};
}

void StoredReactions::write(db::Database& db, Noted& noted, std::int64_t bot_id) {
  std::vector<std::pair<std::string, std::string>> made;
  std::vector<std::string> removed;
  {
    MutexLock lock(noted.mutex);
    made.swap(noted.made);
    removed.swap(noted.removed);
  }
  if (made.empty() && removed.empty()) return;
  if (auto written = db::store_feishu_message_reactions(db, made, removed); !written)
    ZLOG_WARN(stored_reactions_impl::kTarget, "[feishu:{}] could not store {} reaction(s) and {} removal(s): {}",
              bot_id, made.size(), removed.size(), written.error().to_string());
}

std::function<void()> StoredReactions::noted_write(std::int64_t bot_id) const {
  if (!post_) return [] {};
  // The completions may end after the bot (a call the platform answers late): they hold the
  // database weakly, so that it is never closed on the thread their call ends on.
  return [post = post_, db = std::weak_ptr<db::Database>(db_), noted = noted_, bot_id] {
    // A post refused leaves the notes for the next mark to write.
    (void)post([db, noted, bot_id] {
      if (auto open = db.lock()) write(*open, *noted, bot_id);
    });
  };
}

std::function<void()> StoredReactions::noted_removal(std::int64_t bot_id, const std::string& message_id) const {
  return [noted = noted_, then = noted_write(bot_id), message_id] {
    {
      MutexLock lock(noted->mutex);
      noted->removed.push_back(message_id);
    }
    then();
  };
}

std::shared_ptr<ReactionMark> StoredReactions::mark_message(std::int64_t bot_id, const std::string& message_id,
                                                            const std::string& emoji_type) {
  write(*db_, *noted_, bot_id);
  auto mark = std::make_shared<stored_reactions_impl::StoredMark>();
  mark->bot_id = bot_id;
  mark->message_id = message_id;
  if (auto known = stored(bot_id, message_id)) {
    // Marked by an earlier answering: no second reaction, and the removal (when not made yet) is
    // of the stored one.
    mark->reaction_id = *known;
    return mark;
  }
  // The id is learnt where the addition's call ends, which must not block: noted in memory, and
  // written on a thread that may.
  mark->inner =
      worker_->mark_message(bot_id, message_id, emoji_type,
                            [noted = noted_, then = noted_write(bot_id), message_id](std::optional<std::string> id) {
                              if (!id) return;
                              {
                                MutexLock lock(noted->mutex);
                                noted->made.emplace_back(message_id, *id);
                              }
                              then();
                            });
  return mark;
}

void StoredReactions::unmark_message(const std::shared_ptr<ReactionMark>& mark) {
  const auto* ours = dynamic_cast<const stored_reactions_impl::StoredMark*>(mark.get());
  if (!ours) return;
  if (ours->inner) {
    // The removal of the reaction the inner mark makes, after it, by the id its call learns.
    worker_->unmark_message(ours->inner, noted_removal(ours->bot_id, ours->message_id));
    return;
  }
  if (ours->reaction_id)
    worker_->delete_reaction(ours->bot_id, ours->message_id, *ours->reaction_id,
                             noted_removal(ours->bot_id, ours->message_id));
}

}  // namespace zub
