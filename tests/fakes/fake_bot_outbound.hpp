// A BotOutbound that records every call as one line of text, ends it at once on the caller's
// thread, and hands out reaction ids "r1", "r2", ... (or none, when told so). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "bots/bot_outbound.hpp"

namespace zub::fakes {

class FakeBotOutbound : public BotOutbound {
 public:
  void send_text_async(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                       const std::string& text, std::function<void()> done) override {
    record("send_text " + std::to_string(bot_id) + " " + receive_id + " " + receive_id_type + " " + text);
    done();
  }
  void add_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& emoji_type,
                          ReactionAdded done) override {
    std::optional<std::string> id;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("add_reaction " + std::to_string(bot_id) + " " + message_id + " " + emoji_type);
      if (give_reaction_ids) id = "r" + std::to_string(++reactions_);
    }
    done(std::move(id));
  }
  void delete_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                             std::function<void()> done) override {
    record("delete_reaction " + std::to_string(bot_id) + " " + message_id + " " + reaction_id);
    done();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  bool give_reaction_ids = true;

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int reactions_ = 0;
};

}  // namespace zub::fakes
