// What the bot services send through the open platform on behalf of one bot: texts and the
// reaction that marks a message while it is handled. Two interfaces, so the message handling
// runs without a connection (tests record the calls).
// BotOutbound is the platform calls themselves, asynchronous only: each returns at once and
// calls its `done` once the call has ended (FeishuOutbound makes them on the outbound client
// context over the open-platform REST API). BotReplies is what a bot's message handling sends:
// queued, never waited for (OutboundWorker, and StoredReactions around it). A message's marker
// reaction is asked for beside its handling (`mark_message`) and taken away when the handling is
// over (`unmark_message`: once the reaction is made, nothing when it never was).
// Implementations are thread-safe; no call throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zub {

// A message's marker reaction (BotReplies::mark_message).
struct ReactionMark {
  virtual ~ReactionMark() = default;
  std::int64_t bot_id = 0;
  std::string message_id;
  std::optional<std::string> reaction_id;  // the reaction made, when the mark knows it at once
};

class BotOutbound {
 public:
  virtual ~BotOutbound() = default;

  using ReactionAdded = std::function<void(std::optional<std::string>)>;
  // Each call's `done` is called once when the call has ended, on any thread (the caller's
  // included), and must not block. Failures are logged by the implementation.
  // Sends a text message.
  virtual void send_text_async(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& text, std::function<void()> done) = 0;
  // Adds an emoji reaction to a message; `done` gets the reaction's id, or none.
  virtual void add_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& emoji_type,
                                  ReactionAdded done) = 0;
  // Removes a reaction.
  virtual void delete_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                                     std::function<void()> done) = 0;
};

class BotReplies {
 public:
  virtual ~BotReplies() = default;
  // Queues a text message (a command's reply).
  virtual void send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                         const std::string& text) = 0;
  // Queues the message's marker reaction; the mark to take it away with.
  virtual std::shared_ptr<ReactionMark> mark_message(std::int64_t bot_id, const std::string& message_id,
                                                     const std::string& emoji_type) = 0;
  // Queues the removal of the mark's reaction, after its addition.
  virtual void unmark_message(const std::shared_ptr<ReactionMark>& mark) = 0;
};

}  // namespace zub
