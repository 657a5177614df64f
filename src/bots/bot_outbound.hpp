// What the bot services send back through the open platform on behalf of one bot: texts and
// the reaction that marks a message while it is handled. An interface, so the message handling
// runs without a connection (tests record the calls). FeishuOutbound implements it over the
// open-platform REST API. Implementations are thread-safe; no call throws. The reactions and
// texts also come without waiting (`add_reaction_async`, `delete_reaction_async`,
// `send_text_async`): FeishuOutbound makes them on the outbound client context; by default they
// are made at once on the caller's thread. A message's marker reaction is asked for beside its
// handling (`mark_message`, never waited for) and taken away when the handling is over
// (`unmark_message`: once the reaction is made, nothing when it never was).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/expected.hpp"

namespace zub {

// A message's marker reaction (BotOutbound::mark_message).
struct ReactionMark {
  virtual ~ReactionMark() = default;
  std::int64_t bot_id = 0;
  std::string message_id;
  std::optional<std::string> reaction_id;  // the reaction made, when the mark is made at once
};

class BotOutbound {
 public:
  virtual ~BotOutbound() = default;

  // Sends a text message; logs its own failure and reports nothing.
  virtual void send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                         const std::string& text) = 0;
  // Sends the same text message and reports the failure as a text (logs nothing).
  virtual Expected<void, std::string> send_raw(std::int64_t bot_id, const std::string& receive_id,
                                               const std::string& receive_id_type, const std::string& text) = 0;
  // Adds an emoji reaction to a message; the reaction's id, or none (failures logged).
  virtual std::optional<std::string> add_reaction(std::int64_t bot_id, const std::string& message_id,
                                                  const std::string& emoji_type) = 0;
  // Removes a reaction; logs its own failure.
  virtual void delete_reaction(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id) = 0;

  using ReactionAdded = std::function<void(std::optional<std::string>)>;
  // The same calls without waiting for the platform: `done` is called once when the call has
  // ended (with the reaction's id, or none), on any thread, the caller's included, and must not
  // block.
  virtual void add_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& emoji_type,
                                  ReactionAdded done) {
    done(add_reaction(bot_id, message_id, emoji_type));
  }
  virtual void delete_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                                     std::function<void()> done) {
    delete_reaction(bot_id, message_id, reaction_id);
    done();
  }
  virtual void send_text_async(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& text, std::function<void()> done) {
    send_text(bot_id, receive_id, receive_id_type, text);
    done();
  }

  // The marker reaction of a message being handled; by default made at once on the caller's
  // thread (add_reaction), and taken away by unmark_message (delete_reaction). `added`, when
  // given, is called once the addition's call has ended, with the reaction's id (or none; never
  // for a mark skipped), and `removed` once the removal's call has ended (never when no call is
  // made); both on any thread, the caller's included, and must not block.
  virtual std::shared_ptr<ReactionMark> mark_message(std::int64_t bot_id, const std::string& message_id,
                                                     const std::string& emoji_type, ReactionAdded added = {}) {
    auto mark = std::make_shared<ReactionMark>();
    mark->bot_id = bot_id;
    mark->message_id = message_id;
    mark->reaction_id = add_reaction(bot_id, message_id, emoji_type);
    if (added) added(mark->reaction_id);
    return mark;
  }
  virtual void unmark_message(const std::shared_ptr<ReactionMark>& mark, std::function<void()> removed = {}) {
    if (!mark || !mark->reaction_id) return;
    delete_reaction(mark->bot_id, mark->message_id, *mark->reaction_id);
    if (removed) removed();
  }
};

}  // namespace zub
